// Live chunk push while a meeting records, its abandonment, and finishing a
// recording on the service from the chunks it already holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mobile/context.hpp"
#include "mobile/files.hpp"
#include "mobile/records.hpp"
#include "mobile/upload.hpp"

namespace live {

constexpr std::uint64_t CHUNK_LIMIT = 1'048'576;
constexpr std::uint64_t MIN_LIVE_BYTES = 4'096;
constexpr std::chrono::seconds PUSH_BUDGET{60};
constexpr std::uint64_t MP4_HEAD_BYTES = 262'144;
constexpr std::uint64_t FINISH_CHUNK = 8'388'608;

// Bytes of the head a recorder rewrites on close: 256 KiB for MP4 audio.
std::uint64_t rewritten_head(std::string_view content_type);

// (file, stream, size) of the streams long enough to push, in order.
std::vector<std::tuple<fs::path, std::uint32_t, std::uint64_t>> measured(
    const std::vector<std::pair<std::uint32_t, fs::path>>& streams);

// {"bytes": size, "stream": n} per (stream, path, size), in list order.
Json finish_entries(const std::vector<std::tuple<std::uint32_t, fs::path, std::uint64_t>>& streams);

// One chunk PUT with `attempts` tries.
std::expected<void, std::string> put_chunk(const upload::Call& call, const std::string& chunks_url,
                                           std::uint32_t stream, std::uint64_t index, net::Body bytes,
                                           std::uint32_t attempts);

// Finishes a pushed recording: sends what the service lacks (and MP4 heads
// again), then joins. Answers the join's text and the number of streams.
std::expected<std::pair<std::string, std::uint32_t>, std::string> finish_from_chunks(
    const upload::Call& call, std::string_view query, std::string_view mime, const std::vector<fs::path>& files);

// Command bodies (block: run them off the main thread).
//
// push_live: sends what the service lacks of the growing recording for at
// most 60 s; answers {sent, held, before, reach, [answer], failed}.
std::expected<Json, std::string> push_live(const mobile::Context& ctx, const LiveRequest& req);
// abandon_live: asks the service to drop the recording's chunks; null.
std::expected<Json, std::string> abandon_live(const mobile::Context& ctx, const LiveRequest& req);

}  // namespace live
