/*
 * Sends the audio of a recording to the server, and deletes local recordings on request. An upload
 * first checks its paths and gathers the shared request values into one Call, then either finishes
 * from chunks the server already holds, sends one file, or sends numbered pieces and joins them.
 * Each file goes up as a single PUT or in multipart parts, with send_n repeating requests that
 * fail in transit or get a 5xx. One Reach carries progress across the files, and the list of
 * pushed ids in live decides whether the chunk route is tried. Deletion works only on disk and
 * only inside the served folders.
 */
#include "mobile/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/records.hpp"
#include "mobile/files.hpp"
#include "mobile/live.hpp"
#include "mobile/text.hpp"

namespace upload {

using mobile::text::cut;
using mobile::text::status_line;

// The order of the tests matters. A 409 is split by its body first, because Conflict makes
// send_one start over, which cannot help when the recording belongs to another account. 413 has to
// come before the general 4xx test, since TooLarge is what moves send_one from a single PUT to
// parts. Whatever is left, such as 302 or 503, becomes Failed.
UploadFault classify(std::uint16_t status, std::string_view body) {
  std::string rejected = fmt::format("upload rejected: HTTP {}: {}", status_line(status), cut(body, 300));
  if (status == 409) {
    if (body.find("belongs to another account") != std::string_view::npos)
      return {FaultKind::Rejected, std::move(rejected)};
    // Only the cut body is kept here, because send_one puts its own "had to start over" text in
    // front of it.
    return {FaultKind::Conflict, cut(body, 200)};
  }
  if (status == 413) return {FaultKind::TooLarge, std::move(rejected)};
  if (status >= 400 && status <= 499) return {FaultKind::Rejected, std::move(rejected)};
  return {FaultKind::Failed, fmt::format("upload failed: HTTP {}: {}", status_line(status), cut(body, 300))};
}

// The interruptions count is present in every case and comes first, so each later field can simply
// begin with "&". Durations that are not set are left out rather than sent as zero.
std::string measurements(const UploadRequest& r) {
  std::string q = fmt::format("interruptions={}", r.interruptions);
  if (r.duration_sec) q += "&durationSec=" + mobile::text::plain_number(*r.duration_sec);
  if (r.wall_clock_sec) q += "&wallClockSec=" + mobile::text::plain_number(*r.wall_clock_sec);
  q += "&client=" + urlencode(r.client);
  return q;
}

// Reports the bytes of finished files plus those of the current one, capped at the total. With
// before 40, opened 70 and total 100 it reports 100, not 110. A total of 0 stands for an unknown
// size and keeps it silent.
void Reach::emit_now() const {
  if (total == 0 || !emit) return;
  std::uint64_t sent = std::min(before.load() + opened.load(), total);
  mobile::Json note = mobile::Json::object();
  note["recordingId"] = recording_id;
  note["sent"] = sent;
  note["total"] = total;
  try {
    emit("nupi://upload-reach", note);
  } catch (...) {
    // Progress is best effort.
  }
}

// Stores instead of adding: when send_one makes a second pass over the same file, the count starts
// again from what the server holds and nothing is counted twice.
void Reach::opened_with(std::uint64_t bytes) {
  opened.store(bytes);
  emit_now();
}

void Reach::add(std::uint64_t bytes) {
  opened.fetch_add(bytes);
  emit_now();
}

// Returns the first answer that is not a 5xx, so a 4xx comes back as a value and the caller has to
// judge the status. Transport errors and 5xx answers use up an attempt, and the last of them ends
// up in the final message.
std::expected<net::Response, std::string> send_n(net::Client& client, mobile::Clock& clock, std::uint32_t n,
                                                 const net::Request& request) {
  // This text is returned only when n is 0 and the loop never runs.
  std::string last = "upload failed: no attempt was made";
  for (std::uint32_t k = 1; k <= n; ++k) {
    // The first attempt goes out at once; the second waits 1 << 2 = 4 seconds and the third 8.
    // Capping the exponent at 20 keeps the shift in range for a large n.
    if (k >= 2) clock.sleep(std::chrono::seconds(1LL << std::min<std::uint32_t>(k, 20)));
    auto answer = client.send(request);
    if (!answer) {
      // A body that cannot be read from disk will not read on a second try.
      if (!answer.error().body_error.empty()) return std::unexpected(answer.error().body_error);
      last = "upload failed: " + net::why(answer.error());
      continue;
    }
    if (answer->status >= 500 && answer->status <= 599) {
      last = fmt::format("upload failed: HTTP {}: {}", status_line(answer->status), cut(answer->body, 300));
      continue;
    }
    return std::move(*answer);
  }
  return std::unexpected(fmt::format("{} (after {} attempts)", last, n));
}

namespace {

// Takes the error number as an argument rather than reading errno itself, so callers can save it
// before a close() that may change it.
std::string file_error(const fs::path& path, int err) {
  if (err == ENOENT) return fmt::format("no audio at {}: {}", path.string(), std::strerror(err));
  return fmt::format("cannot read {}: {}", path.string(), std::strerror(err));
}

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }
bool is_video(std::string_view mime) { return mime.starts_with("video/"); }

}  // namespace

// stat() succeeds on a folder too, so folders are refused explicitly with the same wording as a
// failed read.
std::expected<std::uint64_t, std::string> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(file_error(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(file_error(path, EISDIR));
  return static_cast<std::uint64_t>(st.st_size);
}

// Opens the file instead of only asking for its size, so missing read permission shows up before a
// request is started. For a 10-byte file, offset 8 with length 2 passes and length 3 is an early
// end of file. A file longer than the range is accepted.
std::expected<void, std::string> check_part(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(path, errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(file_error(path, err));
  if (S_ISDIR(st.st_mode)) return std::unexpected(file_error(path, EISDIR));
  if (static_cast<std::uint64_t>(st.st_size) < offset + length)
    return std::unexpected(fmt::format("cannot read {}: unexpected end of file", path.string()));
  return {};
}

// Returns exactly `length` bytes or an error, never a shorter string. The descriptor is closed on
// each way out.
std::expected<std::string, std::string> read_part(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  // An empty range reads nothing, but the file must still open and reach the offset, so a missing
  // file is not taken for an empty one.
  if (length == 0) {
    if (auto c = check_part(path, offset, 0); !c) return std::unexpected(c.error());
    return std::string();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(path, errno));
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  // pread may deliver less than asked, so the loop goes on from offset + done until the buffer is
  // full.
  while (done < out.size()) {
    ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // A signal interrupted the call before any byte was read; the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(file_error(path, err));
    }
    if (got == 0) {
      ::close(fd);
      return std::unexpected(fmt::format("cannot read {}: unexpected end of file", path.string()));
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return out;
}

// Gathers what stays the same for all requests of one recording. The server address is checked
// before anything is built from it, and the token and language must be clean header values because
// both are sent as headers.
std::expected<Call, std::string> make_call(net::Client& client, mobile::Clock& clock, std::string_view api_base,
                                           std::string_view token, std::string_view recording_id,
                                           const std::optional<std::string>& lang) {
  // Slashes are trimmed because the paths appended later begin with one.
  std::string base(mobile::text::trim_slashes(api_base));
  if (auto ok = net::check_server(base); !ok) return std::unexpected(ok.error());
  std::string authorization = "Bearer " + std::string(token);
  if (!net::clean_header_value(authorization))
    return std::unexpected(std::string("the account token holds a line break"));
  // Without a language the header is still sent, with an empty value.
  std::string l = lang.value_or("");
  if (!net::clean_header_value(l)) return std::unexpected(std::string("the language holds a line break"));
  return Call{client, clock, std::string(recording_id), std::move(base), std::move(authorization),
              "/v1/recordings/" + urlencode(recording_id), std::move(l)};
}

// Runs the three steps of a multipart upload: begin, a PUT for each part the server does not hold
// yet, then complete. Piece 0 means the recording is one file; from 1 up the number is passed
// along with begin. A fault of kind Conflict tells send_one to start again from begin.
std::expected<std::string, UploadFault> upload_in_parts(const Call& call, std::string_view query, const fs::path& path,
                                                        std::string_view mime, std::uint64_t size, Reach& reach,
                                                        std::uint32_t piece) {
  using Fault = std::unexpected<UploadFault>;
  const bool video = is_video(mime);
  const std::string url = call.base + call.id_path + "/audio/multipart";
  // For video, 408 and 429 come out as Failed with a deferral message; classify alone would make
  // them Rejected like other 4xx answers.
  auto judged = [&](const net::Response& r) -> UploadFault {
    if (video && (r.status == 429 || r.status == 408))
      return {FaultKind::Failed, fmt::format("video upload deferred (status {})", r.status)};
    return classify(r.status, r.body);
  };

  mobile::Json plan = mobile::Json::object();
  plan["mime"] = std::string(mime);
  plan["resumeVideo"] = video;
  plan["totalBytes"] = size;
  net::Request begin{"POST",
                     piece >= 1 ? fmt::format("{}?piece={}", url, piece) : url,
                     {{"authorization", call.authorization},
                      {"x-nupi-lang", call.lang},
                      {"content-type", "application/json"}},
                     plan.dump()};
  auto begun_r = send_n(call.client, call.clock, ATTEMPTS, begin);
  if (!begun_r) return Fault(UploadFault{FaultKind::Failed, begun_r.error()});
  if (!is_2xx(begun_r->status)) return Fault(judged(*begun_r));

  // The answer to begin may say that the whole video has arrived already. Then no part and no
  // complete request is sent, and a short "uploaded" answer is returned in place of the server's.
  // Any other count falls through to the normal plan.
  if (video) {
    auto j = base::records::parse(begun_r->body);
    if (j && j->is_object()) {
      auto it = j->find("receivedBytes");
      // The sign is checked before the unsigned read, so a negative count cannot turn into a huge
      // number.
      if (it != j->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) &&
          it->get<std::uint64_t>() == size) {
        reach.opened_with(size);
        return std::string(R"({"status":"uploaded"})");
      }
    }
  }

  auto begun = read_begun(begun_r->body);
  if (!begun)
    return Fault(UploadFault{FaultKind::Failed,
                             "upload failed: the answer to begin was not readable: " + begun.error()});
  const std::uint64_t ps = begun->part_size;
  // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3. An empty file gives 0 and is raised
  // to 1, so it still has one empty part to send. A part size of 0 is kept out of the division.
  std::uint64_t want = ps == 0 ? 0 : std::max<std::uint64_t>(1, (size + ps - 1) / ps);
  std::uint64_t parts = begun->total_parts.value_or(0);
  // Offsets and lengths below are computed from the part size, so the server's plan must match
  // exactly. A missing part count was read as 0 and cannot match, since want is at least 1 for a
  // usable part size.
  if (ps == 0 || parts != want || (video && ps > SINGLE_LIMIT)) {
    std::string shown = begun->total_parts ? fmt::format("Some({})", *begun->total_parts) : "None";
    return Fault(UploadFault{FaultKind::Failed,
                             fmt::format("upload failed: the server wants {} parts of {} bytes for a {}-byte file",
                                         shown, ps, size)});
  }

  // Parts the server already holds count from the start, so a resumed upload does not begin at
  // zero.
  reach.opened_with(held_bytes(begun->have, ps, size));
  const std::string id = urlencode(begun->upload_id);
  // Part numbers start at 1. With 10 bytes in parts of 4, part 3 begins at offset 8 and is 2 bytes
  // long.
  for (std::uint64_t p = 1; p <= parts; ++p) {
    if (std::find(begun->have.begin(), begun->have.end(), p) != begun->have.end()) continue;
    std::uint64_t offset = (p - 1) * ps;
    std::uint64_t length = std::min(ps, size - offset);
    // Checked just before the request, so a file that has shrunk or gone since its size was taken
    // fails as Rejected without a round of retries.
    if (auto ok = check_part(path, offset, length); !ok) return Fault(UploadFault{FaultKind::Rejected, ok.error()});
    net::Request part{"PUT",
                      fmt::format("{}/{}?uploadId={}", url, p, id),
                      {{"authorization", call.authorization},
                       {"x-nupi-lang", call.lang},
                       {"content-type", "application/octet-stream"}},
                      net::FileRange{path, offset, length}};
    auto sent = send_n(call.client, call.clock, ATTEMPTS, part);
    if (!sent) return Fault(UploadFault{FaultKind::Failed, sent.error()});
    if (!is_2xx(sent->status)) return Fault(judged(*sent));
    // Counted only after the server has accepted the part.
    reach.add(length);
  }

  // The measurements travel with complete. For a numbered piece the query is empty and they go
  // with join_pieces instead.
  std::string done_url = fmt::format("{}/complete?uploadId={}", url, id);
  if (!query.empty()) done_url += "&" + std::string(query);
  net::Request complete{"POST",
                        done_url,
                        {{"authorization", call.authorization}, {"x-nupi-lang", call.lang}, {"content-length", "0"}},
                        {}};
  auto done = send_n(call.client, call.clock, ATTEMPTS, complete);
  if (!done) return Fault(UploadFault{FaultKind::Failed, done.error()});
  if (!is_2xx(done->status)) return Fault(judged(*done));
  return std::move(done->body);
}

// Sends one file and returns the answer body with the size that was sent. It tries a plain PUT
// when the file qualifies and otherwise, or after a 413, goes over to parts.
std::expected<std::pair<std::string, std::uint64_t>, std::string> send_one(const Call& call, std::string_view query,
                                                                          const fs::path& path, std::string_view mime,
                                                                          Reach& reach, std::uint32_t piece) {
  auto size = size_of(path);
  if (!size) return std::unexpected(size.error());
  // Video goes in parts whatever its size. The check for held chunks applies only to a whole
  // recording, piece 0, as the list is kept by recording id and not by piece.
  bool parts = is_video(mime) || *size > SINGLE_LIMIT || (piece == 0 && live::server_holds_chunks(call.recording_id));

  if (!parts) {
    // A numbered piece carries its number in place of the measurements, which join_pieces sends
    // once for all of them.
    std::string url = call.base + call.id_path + "/audio?" +
                      (piece >= 1 ? fmt::format("piece={}", piece) : std::string(query));
    if (auto ok = check_part(path, 0, *size); !ok) return std::unexpected(ok.error());
    // Streamed from the file rather than held whole in memory.
    net::Request put{"PUT",
                     url,
                     {{"authorization", call.authorization},
                      {"x-nupi-lang", call.lang},
                      {"content-type", std::string(mime)}},
                     net::FileRange{path, 0, *size}};
    auto answer = send_n(call.client, call.clock, ATTEMPTS, put);
    if (!answer) return std::unexpected(answer.error());
    if (is_2xx(answer->status)) return std::pair{std::move(answer->body), *size};
    auto fault = classify(answer->status, answer->body);
    // Only 413 falls through to the multipart route; any other refusal is final.
    if (fault.kind != FaultKind::TooLarge) return std::unexpected(fault.message);
  }

  std::string last;
  // A Conflict on the first pass starts over with a new begin request and skips whatever parts
  // that answer lists as held. A second Conflict gives up, so two sides that keep disagreeing
  // cannot loop for ever.
  for (int pass = 0; pass < 2; ++pass) {
    auto r = upload_in_parts(call, query, path, mime, *size, reach, piece);
    if (r) return std::pair{std::move(*r), *size};
    if (r.error().kind != FaultKind::Conflict) return std::unexpected(r.error().message);
    last = r.error().message;
  }
  return std::unexpected("upload failed: the upload had to start over and did not finish: " + last);
}

// Asks the server to put pieces 1 to count together, so it must run after all of them were
// accepted. The measurements of the whole recording go along in the query.
std::expected<std::string, std::string> join_pieces(const Call& call, std::string_view query, std::uint32_t count) {
  mobile::Json body = mobile::Json::object();
  body["count"] = count;
  net::Request join{"POST",
                    call.base + call.id_path + "/audio/pieces?" + std::string(query),
                    {{"authorization", call.authorization},
                     {"x-nupi-lang", call.lang},
                     {"x-nupi-knows", "401,404,410,413,422"},
                     {"content-type", "application/json"}},
                    body.dump()};
  auto answer = send_n(call.client, call.clock, ATTEMPTS, join);
  if (!answer) return std::unexpected(answer.error());
  if (is_2xx(answer->status)) return std::move(answer->body);
  // Here a 409 means that pieces are still missing, unless its body names another account; that
  // case is left to classify.
  if (answer->status == 409 && answer->body.find("belongs to another account") == std::string::npos)
    return std::unexpected(fmt::format("upload failed: the {} pieces are not all in place yet: {}", count,
                                       cut(answer->body, 300)));
  return std::unexpected(classify(answer->status, answer->body).message);
}

namespace {

// The byte count is filled in regardless. The server has already answered 2xx, so a body that
// cannot be read leaves the other fields empty and does not turn the upload into an error.
UploadResponse response_of(std::uint64_t bytes, std::string_view answer_text) {
  UploadResponse r{bytes, {}, {}, {}};
  if (auto a = read_answer(answer_text)) {
    r.status = a->status;
    r.error = a->error;
    r.duplicate_of = a->duplicate_of;
  }
  return r;
}

}  // namespace

// Picks one of three routes: finish from chunks on the server, send a single file, or send
// numbered pieces and join them. Every path is checked against the allowed folders before anything
// is sent.
std::expected<mobile::Json, std::string> upload_recording(const mobile::Context& ctx, const UploadRequest& req) {
  auto main_file = mobile::allowed_path(ctx.allowed, req.path);
  if (!main_file) return std::unexpected(main_file.error());

  auto client = net::Client::make(ctx.limits);
  if (!client) return std::unexpected("cannot build an http client: " + net::why(client.error()));
  auto call = make_call(*client, ctx.clk(), req.api_base, req.token, req.recording_id, req.lang);
  if (!call) return std::unexpected(call.error());
  const std::string query = measurements(req);
  const std::string mime = req.mime.value_or("audio/mp4");

  std::vector<fs::path> files;
  if (req.single_file) {
    files = {*main_file};
  } else {
    auto listed = pieces_of(*main_file);
    if (!listed) return std::unexpected(listed.error());
    files = std::move(*listed);
  }
  // A piece that is a link out of the served folders is not sent either.
  for (auto& f : files) {
    auto ok = mobile::allowed_path(ctx.allowed, f);
    if (!ok) return std::unexpected(ok.error());
  }

  std::uint64_t total = 0;
  for (const auto& f : files) {
    auto s = size_of(f);
    if (!s) {
      // One unreadable size resets the total to 0, which silences progress. The upload goes on,
      // and the real error is reported when that file's turn comes.
      total = 0;
      break;
    }
    total += *s;
  }
  Reach reach;
  reach.emit = ctx.emit;
  reach.recording_id = req.recording_id;
  reach.total = total;

  if (live::server_holds_chunks(req.recording_id)) {
    auto finished = live::finish_from_chunks(*call, query, mime, files);
    if (!finished) {
      // A failure here is not final. Dropping the id also makes server_holds_chunks false for
      // send_one, and the files are then uploaded in the normal way.
      live::forget_pushed(req.recording_id);
      ctx.say(fmt::format("nupi: finishing {} from stretches failed: {}", req.recording_id, finished.error()));
    } else if (finished->second <= 1) {
      live::forget_pushed(req.recording_id);
      return to_json(response_of(total, finished->first));
    } else {
      auto joined = join_pieces(*call, query, finished->second);
      // Returns before the id is forgotten, so a later call can take the chunk route again.
      if (!joined) return std::unexpected(joined.error());
      live::forget_pushed(req.recording_id);
      return to_json(response_of(total, *joined));
    }
  }

  if (files.size() == 1) {
    auto sent = send_one(*call, query, files[0], mime, reach, 0);
    if (!sent) return std::unexpected(sent.error());
    live::forget_pushed(req.recording_id);
    return to_json(response_of(sent->second, sent->first));
  }
  std::uint64_t sent_bytes = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    // Numbers start at 1 because 0 stands for an unsplit recording. A failed piece ends the upload
    // before the join, so an incomplete set is never joined.
    auto sent = send_one(*call, "", files[k], mime, reach, static_cast<std::uint32_t>(k + 1));
    if (!sent) return std::unexpected(sent.error());
    sent_bytes += sent->second;
    // The finished file moves from the current count to the finished one. After a first piece of
    // 40 bytes, before is 40 and opened is 0.
    reach.before.fetch_add(sent->second);
    reach.opened.store(0);
  }
  auto joined = join_pieces(*call, query, static_cast<std::uint32_t>(files.size()));
  if (!joined) return std::unexpected(joined.error());
  live::forget_pushed(req.recording_id);
  return to_json(response_of(sent_bytes, *joined));
}

namespace {

// `folder` resolves to a folder inside what `holder` resolves to, never to
// `holder` itself or anything above or beside it.
bool strictly_below(const fs::path& folder, const fs::path& holder) {
  std::error_code ec;
  // Links are resolved in the part of the path that exists, and a missing tail is allowed. If
  // either path cannot be resolved the answer is false, and nothing is deleted.
  auto f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto h = fs::weakly_canonical(holder, ec);
  if (ec) return false;
  // For /r/segments/abc below /r/segments the first component is "abc"; the same folder gives "."
  // and the one above gives "..".
  auto rel = f.lexically_relative(h);
  return !rel.empty() && *rel.begin() != "." && *rel.begin() != "..";
}

}  // namespace

// Deletes the pieces folder first and the recording last, so a failure in between leaves the main
// file in place. A file that is already gone is no error, which lets the call be repeated.
std::expected<mobile::Json, std::string> discard_local(const mobile::Context& ctx, const std::string& path) {
  std::error_code ec;
  // The name as given, and below as resolved: a stored path that is
  // re-rooted keeps its name.
  if (auto ok = check_stem(path); !ok) return std::unexpected(ok.error());
  // Only the served folders: a file the user chose to upload is the user's
  // own and never deleted.
  const mobile::Allowed served{ctx.allowed.roots, {}};
  auto file = mobile::allowed_path(served, path);
  if (!file) {
    // Outside the served folders nothing is deleted; a stored path that is
    // simply not on this machine may still be re-rooted below.
    bool there = fs::exists(fs::symlink_status(path, ec));
    auto seg = segments_dir(path);
    // The error stands if something exists at the given path or in its pieces folder, or if there
    // is no other place to look. symlink_status does not follow links, so even a dangling link
    // counts as present.
    if (there || (seg && fs::exists(fs::symlink_status(*seg, ec))) || !rerooted(path))
      return std::unexpected(file.error());
  } else {
    // A stem such as "." or ".." would make the pieces folder the segments
    // folder itself or the one above it: nothing is deleted for such a name.
    if (auto ok = check_stem(*file); !ok) return std::unexpected(ok.error());
    auto kept = [&](std::string_view why) {
      return std::unexpected(fmt::format(
          "cannot delete the segments of {}: {}                      — the recording is kept rather than half-deleted",
          path, why));
    };
    if (auto seg = segments_dir(*file)) {
      // The pieces folder must itself resolve inside the served folders: a
      // "segments" link elsewhere is not followed into a recursive delete.
      auto inside = mobile::allowed_path(served, *seg);
      if (!inside) return std::unexpected(inside.error());
      // And the recursive delete takes only a folder strictly below the
      // segments folder, whatever the names resolve to.
      if (!strictly_below(*seg, file->parent_path() / "segments"))
        return kept(seg->string() + " does not lie below its segments folder");
      fs::remove_all(*seg, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return kept(ec.message());
    }
  }
  if (file) {
    ec.clear();
    // remove() returns false without an error when the file was missing; only then does the search
    // go on under the current home.
    if (fs::remove(*file, ec)) return mobile::Json(nullptr);
    if (ec) return std::unexpected(fmt::format("cannot delete {}: {}", path, ec.message()));
  }
  // Nothing was there; a stored path may live under this home instead.
  auto other = rerooted(path);
  if (!other) return mobile::Json(nullptr);
  // The re-rooted path has to pass the same folder check as the one given.
  auto moved = mobile::allowed_path(served, *other);
  if (!moved) return std::unexpected(moved.error());
  ec.clear();
  fs::remove(*moved, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("cannot delete {}: {}", *other, ec.message()));
  return mobile::Json(nullptr);
}

}  // namespace upload
