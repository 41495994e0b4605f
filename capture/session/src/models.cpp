/*
 * Converts the session's plain data to and from JSON and holds the small rules that go with it.
 * parse_start_request reads a request and reports the first key of a wrong type, while the to_json
 * overloads write the answers and nest one another for devices and sources. An absent value is
 * written as null in some answers and left out in others, so a reader must follow each one. The
 * rest compares or merges device descriptions, words a failure for people, and repairs text that
 * is not valid UTF-8.
 */
#include "capture/session/models.hpp"

#include <fmt/format.h>

namespace capture::session {

// The names are part of the JSON that to_json writes for micMissing and outputMissing. The last
// return covers a value outside the enum.
std::string_view missing_name(Missing m) {
    switch (m) {
        case Missing::NoDevice: return "noDevice";
        case Missing::Denied: return "denied";
        case Missing::Failed: return "failed";
    }
    return "failed";
}

// Codes 0 and 1 have their own meaning; every other code, such as 7, counts as Failed.
Missing missing_from_cause(uint8_t cause) {
    if (cause == 0) return Missing::NoDevice;
    if (cause == 1) return Missing::Denied;
    return Missing::Failed;
}

// Copies all five fields of a half together, so that a name never stands beside the id or error of
// another device. A half whose flag is false keeps its values, and output_pickable is not touched
// by either flag.
void UsedDevices::take_halves(const UsedDevices& other, bool microphone, bool meeting_sound) {
    if (microphone) {
        mic = other.mic;
        mic_uid = other.mic_uid;
        mic_fell_back = other.mic_fell_back;
        mic_missing = other.mic_missing;
        mic_error = other.mic_error;
    }
    if (meeting_sound) {
        output = other.output;
        output_uid = other.output_uid;
        output_fell_back = other.output_fell_back;
        output_missing = other.output_missing;
        output_error = other.output_error;
    }
}

// Ids decide whenever at least one side has one, so an id against an empty id is a difference even
// if the names match. Names are compared only when both ids are empty. Present against missing
// always differs, but two missing microphones are not told apart by their reason.
bool same_microphone(const UsedDevices& a, const UsedDevices& b) {
    if (a.mic_missing.has_value() != b.mic_missing.has_value()) return false;
    if (!a.mic_uid.empty() || !b.mic_uid.empty()) return a.mic_uid == b.mic_uid;
    return a.mic == b.mic;
}

namespace {

Json missing_json(const std::optional<Missing>& m) {
    if (!m) return nullptr;
    return std::string(missing_name(*m));
}

// Writes null for an absent value, so the key is there in any case.
template <class T>
Json optional_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

}  // namespace

Json to_json(const UsedDevices& d) {
    Json j = Json::object();
    j["mic"] = d.mic;
    j["output"] = d.output;
    j["micUid"] = d.mic_uid;
    j["outputUid"] = d.output_uid;
    j["micFellBack"] = d.mic_fell_back;
    j["outputFellBack"] = d.output_fell_back;
    j["micMissing"] = missing_json(d.mic_missing);
    j["outputMissing"] = missing_json(d.output_missing);
    j["micError"] = d.mic_error;
    j["outputError"] = d.output_error;
    j["outputPickable"] = d.output_pickable;
    return j;
}

namespace {

// An optional text key: null and missing are absent, anything else must be text.
std::expected<std::optional<std::string>, std::string> text_key(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
    return std::optional<std::string>{it->get<std::string>()};
}

// An absent key means true, so a request that names neither half asks for both. Unlike in
// text_key, null is refused here.
std::expected<bool, std::string> bool_key(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) return std::unexpected(fmt::format("`{}` must be a boolean", key));
    return it->get<bool>();
}

}  // namespace

// Stops at the first bad key and returns its message. Unknown keys are ignored, and an empty
// object is a valid request.
std::expected<StartRequest, std::string> parse_start_request(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::unexpected(std::string("`payload` must be an object"));
    StartRequest r;
    // Returns the error text, or nothing when the key was read; a value in the result therefore
    // means failure.
    auto fill_text = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
        auto v = text_key(payload, key);
        if (!v) return v.error();
        into = std::move(*v);
        return std::nullopt;
    };
    if (auto e = fill_text("meetingId", r.meeting_id)) return std::unexpected(*e);
    if (auto e = fill_text("sourceId", r.source_id)) return std::unexpected(*e);
    auto mic = bool_key(payload, "microphone");
    if (!mic) return std::unexpected(mic.error());
    r.microphone = *mic;
    auto sys = bool_key(payload, "system");
    if (!sys) return std::unexpected(sys.error());
    r.system = *sys;
    if (auto e = fill_text("micUid", r.mic_uid)) return std::unexpected(*e);
    if (auto e = fill_text("outputUid", r.output_uid)) return std::unexpected(*e);
    // An empty device id is treated like no id at all, so later code has one form of "not chosen"
    // to test.
    if (r.mic_uid && r.mic_uid->empty()) r.mic_uid.reset();
    if (r.output_uid && r.output_uid->empty()) r.output_uid.reset();
    // Only the type is checked. Zero and negative numbers pass through; limit::Held::at_start is
    // the place that replaces such values with the default.
    if (auto it = payload.find("limitSec"); it != payload.end() && !it->is_null()) {
        if (!it->is_number()) return std::unexpected(std::string("`limitSec` must be a number"));
        r.limit_sec = it->get<double>();
    }
    if (auto it = payload.find("assist"); it != payload.end() && !it->is_null()) {
        // Carried over whole through its text, without a look at its contents.
        r.assist = Json::parse(it->dump());
    }
    return r;
}

Json to_json(const StartResponse& r) {
    Json j = Json::object();
    j["path"] = r.path;
    j["devices"] = to_json(r.devices);
    j["microphone"] = r.microphone;
    j["system"] = r.system;
    return j;
}

Json to_json(const Sources& s) {
    Json j = Json::object();
    j["mic"] = s.mic;
    j["sys"] = s.sys;
    j["micLive"] = s.mic_live;
    j["sysLive"] = s.sys_live;
    j["micSilent"] = s.mic_silent;
    j["sysSilent"] = s.sys_silent;
    j["micEverHeard"] = s.mic_ever_heard;
    j["sysEverHeard"] = s.sys_ever_heard;
    j["sysHeardSec"] = s.sys_heard_sec;
    // The key is always written: an object with kind and name, or null when there is nothing to
    // report.
    if (s.sys_elsewhere) {
        Json e = Json::object();
        e["kind"] = s.sys_elsewhere->kind == Elsewhere::Kind::App ? "app" : "device";
        e["name"] = s.sys_elsewhere->name;
        j["sysElsewhere"] = std::move(e);
    } else {
        j["sysElsewhere"] = nullptr;
    }
    j["micSpeechSec"] = s.mic_speech_sec;
    return j;
}

// Only a half that had opened counts, since one that never opened did not stop mid-meeting. With
// neither half left the result is empty, not an empty text.
std::optional<std::string> words(const Died& d) {
    const Ending* mic = d.mic && d.mic->opened ? &*d.mic : nullptr;
    const Ending* sys = d.sys && d.sys->opened ? &*d.sys : nullptr;
    if (mic && sys) {
        return fmt::format(
            "both halves stopped delivering mid-meeting: the microphone — {}; the meeting's sound — {}",
            mic->text, sys->text);
    }
    if (mic) return fmt::format("the microphone stopped delivering mid-meeting: {}", mic->text);
    if (sys) return fmt::format("the meeting's sound stopped delivering mid-meeting: {}", sys->text);
    return std::nullopt;
}

// Key names and units are a contract with the reader: Sec keys carry seconds and Db keys decibels.
// Optional durations go through optional_json and appear as null when they were not measured.
Json to_json(const StopResponse& r) {
    Json j = Json::object();
    j["path"] = r.path;
    j["fileDurationSec"] = r.file_duration_sec;
    j["wallClockSec"] = r.wall_clock_sec;
    j["pausedSec"] = r.paused_sec;
    j["pauses"] = r.pauses;
    j["sleptSec"] = r.slept_sec;
    j["sleeps"] = r.sleeps;
    j["lostSec"] = r.lost_sec;
    j["bytes"] = r.bytes;
    j["stalls"] = r.stalls;
    j["halvesDied"] = r.halves_died;
    j["halvesBack"] = r.halves_back;
    j["restarts"] = r.restarts;
    j["restartsRecovered"] = r.restarts_recovered;
    j["gaps"] = r.gaps;
    j["longestGapSec"] = r.longest_gap_sec;
    Json gaps = Json::array();
    // Each gap becomes a two-element array, so gaps of 2 s at 10 and 1 s at 50 give
    // [[10,2],[50,1]].
    for (const auto& [at, len] : r.gaps_at) gaps.push_back(Json::array({at, len}));
    j["gapsAt"] = std::move(gaps);
    j["micSec"] = r.mic_sec;
    j["sysSec"] = r.sys_sec;
    j["micLateSec"] = r.mic_late_sec;
    j["sysLateSec"] = r.sys_late_sec;
    j["reanchors"] = r.reanchors;
    j["micRate"] = r.mic_rate;
    j["positionsCounted"] = r.positions_counted;
    j["clocksRefused"] = r.clocks_refused;
    j["deviceChanges"] = r.device_changes;
    j["switches"] = r.switches;
    j["switchLostSec"] = r.switch_lost_sec;
    j["lastRestartError"] = r.last_restart_error;
    j["stallHeard"] = r.stall_heard;
    j["stallPlaying"] = r.stall_playing;
    j["backWorstSec"] = r.back_worst_sec;
    j["slowestSoundSec"] = optional_json(r.slowest_sound_sec);
    j["micDownSec"] = optional_json(r.mic_down_sec);
    j["sysDownSec"] = optional_json(r.sys_down_sec);
    j["micReopenSec"] = optional_json(r.mic_reopen_sec);
    j["sysReopenSec"] = optional_json(r.sys_reopen_sec);
    j["halfBack"] = r.half_back;
    j["machineDown"] = r.machine_down;
    j["mime"] = r.mime;
    j["micBuffers"] = r.mic_buffers;
    j["sysBuffers"] = r.sys_buffers;
    j["micLost"] = r.mic_lost;
    j["sysLost"] = r.sys_lost;
    j["micClock"] = r.mic_clock;
    j["micMeanDb"] = r.mic_mean_db;
    j["micPeakDb"] = r.mic_peak_db;
    j["sysMeanDb"] = r.sys_mean_db;
    j["sysPeakDb"] = r.sys_peak_db;
    j["source"] = r.source;
    j["microphone"] = r.microphone;
    j["system"] = r.system;
    j["micSpeechDb"] = r.mic_speech_db;
    j["micFloorDb"] = r.mic_floor_db;
    j["micSpeechSec"] = r.mic_speech_sec;
    j["sysHeard"] = r.sys_heard;
    j["micSoundSec"] = r.mic_sound_sec;
    j["sysSoundSec"] = r.sys_sound_sec;
    j["sysPath"] = r.sys_path;
    j["os"] = r.os;
    j["outputs"] = r.outputs;
    return j;
}

Json to_json(const StatusResponse& s) {
    Json j = Json::object();
    j["recording"] = s.recording;
    // Written only when it is true; both an absent value and false leave the key out. stoppedBy,
    // meetingId, startedAt and path are likewise left out when absent, not written as null.
    if (s.split && *s.split) j["split"] = true;
    j["paused"] = s.paused;
    j["elapsedSec"] = s.elapsed_sec;
    j["writtenSec"] = s.written_sec;
    j["level"] = s.level;
    j["micLevel"] = s.mic_level;
    j["stalled"] = s.stalled;
    j["recovering"] = s.recovering;
    j["pendingStop"] = s.pending_stop;
    if (s.stopped_by) j["stoppedBy"] = *s.stopped_by;
    j["sources"] = to_json(s.sources);
    j["devices"] = to_json(s.devices);
    if (s.meeting_id) j["meetingId"] = *s.meeting_id;
    if (s.started_at) j["startedAt"] = *s.started_at;
    if (s.path) j["path"] = *s.path;
    return j;
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of each byte that does not belong to a
// valid sequence. The last-words code relies on the first half of that: a text equal to its own
// result is valid.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        // A stray continuation byte or an impossible lead byte leaves len at 0, and a sequence cut
        // off by the end of the input fails the length test before any byte past it is read.
        bool ok = len != 0 && i + len <= n;
        // Keeps the payload bits of the lead byte. For 0xE2 len is 3, the mask is 0x0F and the
        // start value is 2; the bytes 0x82 and 0xAC then bring it to 0x20AC.
        uint32_t cp = len == 0 ? 0 : (c & (0xFF >> (len + 1)));
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80,
        // for example, decode to 0, which is below the minimum of 0x80 for two bytes.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves on by one byte only, so a valid character right after a broken lead byte is
            // kept. A three-byte sequence cut after E2 82 therefore gives two replacement
            // characters.
            ++i;
        }
    }
    return out;
}

}  // namespace capture::session
