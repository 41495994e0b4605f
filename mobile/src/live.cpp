/*
 * Sends a recording to the service in numbered chunks, joins them when the recording is finished,
 * or asks for them to be dropped. Both senders first ask what the service holds of each stream,
 * then go on from that reach with the next index, so a broken transfer resumes. push_live stops at
 * a time budget and reports partial progress; finish_from_chunks sends all that is left and then
 * posts the join. These two share the lock from writing(), so they do not work out indexes at the
 * same time.
 */
#include "mobile/live.hpp"

#include <fmt/format.h>

#include "mobile/text.hpp"

namespace live {

// Gives how many leading bytes must be sent again for a media type, or 0. Parameters, outer blanks
// and case do not count: " Audio/MP4; codecs=x" becomes "audio/mp4" and gives MP4_HEAD_BYTES.
std::uint64_t rewritten_head(std::string_view type) {
  type = type.substr(0, type.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  std::string t(type);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return (t == "audio/mp4" || t == "audio/x-m4a") ? MP4_HEAD_BYTES : 0;
}

// A file whose size cannot be read, or that is below MIN_LIVE_BYTES, is left out without an error,
// so one such piece does not stop a push. finish_from_chunks measures for itself and fails
// instead.
std::vector<std::tuple<fs::path, std::uint32_t, std::uint64_t>> measured(
    const std::vector<std::pair<std::uint32_t, fs::path>>& streams) {
  std::vector<std::tuple<fs::path, std::uint32_t, std::uint64_t>> out;
  for (const auto& [stream, path] : streams) {
    auto size = upload::size_of(path);
    if (size && *size >= MIN_LIVE_BYTES) out.emplace_back(path, stream, *size);
  }
  return out;
}

Json finish_entries(const std::vector<std::tuple<std::uint32_t, fs::path, std::uint64_t>>& streams) {
  Json out = Json::array();
  for (const auto& [stream, path, size] : streams) {
    Json e = Json::object();
    e["bytes"] = size;
    e["stream"] = stream;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// The result points into `held`, so it is valid only while that object lives unchanged. If a
// stream is listed twice, the first entry counts.
const HeldStream* first_of(const Held& held, std::uint32_t stream) {
  for (const auto& h : held.held)
    if (h.stream == stream) return &h;
  return nullptr;
}

std::string chunks_url(const upload::Call& call) { return call.base + call.id_path + "/audio/chunks"; }

// The ask: what the service holds of the recording.
std::expected<Held, std::string> ask_held(const upload::Call& call, const std::string& url, std::uint32_t attempts) {
  net::Request ask{"POST", url, {{"authorization", call.authorization}, {"x-nupi-lang", call.lang}}, {}};
  auto answer = upload::send_n(call.client, call.clock, attempts, ask);
  if (!answer) return std::unexpected(answer.error());
  if (!is_2xx(answer->status)) return std::unexpected(upload::classify(answer->status, answer->body).message);
  auto held = read_held(answer->body);
  if (!held) return std::unexpected("upload failed: the answer about stretches was not readable: " + held.error());
  return held;
}

}  // namespace

// Both callers count indexes from 1 within each stream, so the third chunk of stream 0 goes to
// .../audio/chunks/0/3.
std::expected<void, std::string> put_chunk(const upload::Call& call, const std::string& url, std::uint32_t stream,
                                           std::uint64_t index, net::Body bytes, std::uint32_t attempts) {
  net::Request put{"PUT",
                   fmt::format("{}/{}/{}", url, stream, index),
                   {{"authorization", call.authorization},
                    {"x-nupi-lang", call.lang},
                    {"content-type", "application/octet-stream"}},
                   std::move(bytes)};
  auto answer = upload::send_n(call.client, call.clock, attempts, put);
  if (!answer) return std::unexpected(answer.error());
  if (!is_2xx(answer->status)) return std::unexpected(upload::classify(answer->status, answer->body).message);
  return {};
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> finish_from_chunks(
    const upload::Call& call, std::string_view query, std::string_view mime, const std::vector<fs::path>& files) {
  // Kept through all the requests below, so a push cannot add chunks between the ask and the join.
  std::lock_guard lock(writing());
  const std::string url = chunks_url(call);

  // All sizes are taken before the first request, so a file without a stream number or a readable
  // size fails the finish before anything is sent. The same sizes bound the sending and are
  // declared in the join.
  std::vector<std::tuple<std::uint32_t, fs::path, std::uint64_t>> local;
  for (const auto& f : files) {
    auto stream = upload::stream_of(f);
    if (!stream) return std::unexpected(fmt::format("upload failed: {} has no stretch stream", f.string()));
    auto size = upload::size_of(f);
    if (!size) return std::unexpected(size.error());
    local.emplace_back(*stream, f, *size);
  }

  auto held = ask_held(call, url, upload::ATTEMPTS);
  if (!held) return std::unexpected(held.error());
  const std::uint64_t chunk = held->max == 0 ? FINISH_CHUNK : held->max;
  const std::uint64_t head = rewritten_head(mime);

  auto send_range = [&](const fs::path& path, std::uint32_t stream, std::uint64_t index, std::uint64_t offset,
                        std::uint64_t length) -> std::expected<void, std::string> {
    if (auto ok = upload::check_part(path, offset, length); !ok) return std::unexpected(ok.error());
    return put_chunk(call, url, stream, index, net::FileRange{path, offset, length}, upload::ATTEMPTS);
  };

  for (const auto& [stream, path, size] : local) {
    std::uint64_t offset = 0;
    std::uint64_t next = 1;
    if (const HeldStream* h = first_of(*held, stream)) {
      // Counts the leading chunks that cover the rewritten head. With a head of 100 bytes and held
      // chunks of 60, 60 and 60 the sums run 60, 120, so redo becomes 2. If the chunks never add
      // up to the head, all of them go again.
      std::size_t redo = 0;
      if (!h->chunks.empty() && head > 0) {
        std::uint64_t sum = 0;
        redo = h->chunks.size();
        for (std::size_t k = 0; k < h->chunks.size(); ++k) {
          sum += h->chunks[k];
          if (sum >= head) {
            redo = k + 1;
            break;
          }
        }
      }
      // Chunks that covered a head the recorder rewrote on close go again.
      std::uint64_t at = 0;
      // Each chunk keeps its old index and length, so the offsets of the chunks behind it stay
      // true.
      for (std::size_t i = 0; i < redo; ++i) {
        if (auto ok = send_range(path, stream, i + 1, at, h->chunks[i]); !ok) return std::unexpected(ok.error());
        at += h->chunks[i];
      }
      offset = h->reach;
      next = h->chunks.size() + 1;
    }
    // The last chunk is what remains: 25 bytes with a chunk of 10 go as 10, 10 and 5. A stream
    // already held to its full size sends nothing here.
    while (offset < size) {
      std::uint64_t length = std::min(chunk, size - offset);
      if (auto ok = send_range(path, stream, next, offset, length); !ok) return std::unexpected(ok.error());
      offset += length;
      ++next;
    }
  }

  Json body = Json::object();
  body["mime"] = std::string(mime);
  body["streams"] = finish_entries(local);
  net::Request join{"POST",
                    url + "/join?" + std::string(query),
                    {{"authorization", call.authorization},
                     {"x-nupi-lang", call.lang},
                     {"content-type", "application/json"}},
                    body.dump()};
  auto answer = upload::send_n(call.client, call.clock, upload::ATTEMPTS, join);
  if (!answer) return std::unexpected(answer.error());
  if (!is_2xx(answer->status)) return std::unexpected(upload::classify(answer->status, answer->body).message);
  return std::pair{std::move(answer->body), static_cast<std::uint32_t>(local.size())};
}

// Trouble before the first chunk is an error, but trouble while sending comes back as a normal
// LivePush with `failed` set, so the caller still learns how far it got.
std::expected<Json, std::string> push_live(const mobile::Context& ctx, const LiveRequest& req) {
  std::lock_guard lock(writing());
  auto main_file = mobile::allowed_path(ctx.allowed, req.path);
  if (!main_file) return std::unexpected(main_file.error());
  auto client = net::Client::make(ctx.limits);
  if (!client) return std::unexpected("upload failed: " + net::why(client.error()));
  auto call = upload::make_call(*client, ctx.clk(), req.api_base, req.token, req.recording_id, req.lang);
  if (!call) return std::unexpected(call.error());

  auto files = upload::pieces_of(*main_file);
  if (!files) return std::unexpected(files.error());
  // The list can hold more files than the one asked for, so each has to pass the allowed paths by
  // itself before it is read.
  for (const auto& f : *files)
    if (auto ok = mobile::allowed_path(ctx.allowed, f); !ok) return std::unexpected(ok.error());
  auto streams = measured(with_streams(*files));

  const std::string url = chunks_url(*call);
  auto held = ask_held(*call, url, 1);
  if (!held) return std::unexpected(held.error());
  // The service can lower the chunk size but not raise it: 0, or anything from CHUNK_LIMIT up,
  // gives CHUNK_LIMIT.
  const std::uint64_t chunk = (held->max >= 1 && held->max < CHUNK_LIMIT) ? held->max : CHUNK_LIMIT;
  if (!held->held.empty()) remember_pushed(req.recording_id);

  LivePush out;
  out.answer = held->answer;
  for (const auto& [path, stream, size] : streams) {
    out.held += size;
    if (const HeldStream* h = first_of(*held, stream)) out.before += h->reach;
  }
  out.reach = out.before;
  auto& clock = ctx.clk();
  const auto started = clock.now();

  for (const auto& [path, stream, size] : streams) {
    const HeldStream* h = first_of(*held, stream);
    std::uint64_t r = h ? h->reach : 0;
    std::uint64_t index = h ? h->chunks.size() + 1 : 1;
    // Noted before the first put, so the note stands even if that put fails after its bytes
    // arrived.
    if (r < size) remember_pushed(req.recording_id);
    while (r < size) {
      // Tested between chunks, so a chunk under way can run past the budget. Running out is not a
      // failure: `failed` stays unset.
      if (clock.now() - started >= PUSH_BUDGET) return to_json(out);
      std::uint64_t n = std::min(chunk, size - r);
      auto bytes = upload::read_part(path, r, n);
      if (!bytes) {
        out.failed = bytes.error();
        return to_json(out);
      }
      if (auto ok = put_chunk(*call, url, stream, index, std::move(*bytes), 1); !ok) {
        out.failed = ok.error();
        return to_json(out);
      }
      r += n;
      out.reach += n;
      out.sent += 1;
      index += 1;
    }
  }
  return to_json(out);
}

std::expected<Json, std::string> abandon_live(const mobile::Context& ctx, const LiveRequest& req) {
  forget_pushed(req.recording_id);
  auto client = net::Client::make(ctx.limits);
  if (!client) return std::unexpected("upload failed: " + net::why(client.error()));
  auto call = upload::make_call(*client, ctx.clk(), req.api_base, req.token, req.recording_id, req.lang);
  if (!call) return std::unexpected(call.error());
  net::Request drop{"DELETE", chunks_url(*call), {{"authorization", call->authorization}, {"x-nupi-lang", call->lang}}, {}};
  auto answer = upload::send_n(*client, ctx.clk(), upload::ATTEMPTS, drop);
  if (!answer) return std::unexpected(answer.error());
  // With 404 or 410 there is nothing left to delete, so abandoning twice is no error.
  if (is_2xx(answer->status) || answer->status == 404 || answer->status == 410) return Json(nullptr);
  return std::unexpected(upload::classify(answer->status, answer->body).message);
}

}  // namespace live
