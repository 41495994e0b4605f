// The voice helper's Linux side: one WebRTC media connection on GStreamer's
// webrtcbin, spoken to in frames on standard input and output.
#pragma once

#include <string_view>

#include <gst/sdp/sdp.h>
#include <nlohmann/json.hpp>

namespace nupi_talk::linux {

// Writes one frame to standard output and flushes it; a main program that
// is gone ends the helper at once with status 0.
void event(std::string_view kind, const nlohmann::ordered_json& data);

// The "level" frame's data of one report's per-channel rms values (dB).
nlohmann::ordered_json level_of(const double* rms, std::size_t n, bool output);

// The remote side's answer as an SDP message (the caller frees it), or null
// when it does not parse.
GstSDPMessage* answer_sdp(std::string_view text);

int main();

}  // namespace nupi_talk::linux
