/*
 * Writes a dictation's audio to an Ogg Opus file while it is still arriving, then gives the file
 * its final name and journals it. Chunks of 16-bit mono samples pass from a Sender through a
 * Channel to a writer thread, which cuts them into 20 ms frames, encodes them and fills a hidden
 * part file. The queue, the sender count and the receiver's end are shared under the channel's
 * mutex; the thread's result is read only after the join. Keep::finish ends the stream and renames
 * the part file, while a Keep destroyed with its writer still attached deletes it.
 */
#include "keep/keep.hpp"

#include <fcntl.h>
#include <opus/opus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "capture/ogg_writer.hpp"
#include "dictation/history.hpp"

namespace keep {

namespace {

namespace container = capture::container;

constexpr std::uint32_t RATE = 16000;
// opus_encode accepts only certain frame lengths, so samples are collected until a whole frame is
// there.
constexpr size_t FRAME = 320;          // 20 ms at 16 kHz
// Granule positions count samples at 48 kHz, so one frame adds 960 and 4800 stands for 100 ms.
constexpr std::uint64_t PAGE_GRANULE = 4800;  // five packets a page

// Appends the low `bytes` bytes of `v`, lowest first: 312 in two bytes gives 0x38, 0x01.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

// The writer's open stream.
struct Ogg {
  std::optional<container::OggWriter> writer;
  // The newest packet waits here for one frame, because the last packet of the stream must be
  // written with the closing flag and a shortened end position.
  std::optional<std::vector<std::uint8_t>> held;
  std::unique_ptr<OpusEncoder, EncoderFree> encoder;
  // End position of the held packet, at 48 kHz.
  std::uint64_t granule = 0;
  // Counted in 16 kHz samples, so it is tripled wherever it enters the file.
  std::uint32_t pre_skip = 0;

  // The encoder is set up before the file is created, so an encoder error leaves no file behind.
  static std::expected<Ogg, std::string> open(const std::filesystem::path& part, const Tuning& tuning) {
    Ogg o;
    int err = OPUS_OK;
    o.encoder.reset(opus_encoder_create(RATE, 1, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !o.encoder) return std::unexpected(fmt::format("keep encoder: {}", opus_strerror(err)));
    if (int r = opus_encoder_ctl(o.encoder.get(), OPUS_SET_BITRATE(24000)); r != OPUS_OK)
      return std::unexpected(fmt::format("keep bitrate: {}", opus_strerror(r)));
    opus_int32 lookahead = 0;
    if (int r = opus_encoder_ctl(o.encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)); r != OPUS_OK)
      return std::unexpected(fmt::format("keep lookahead: {}", opus_strerror(r)));
    if (tuning.lookahead) lookahead = *tuning.lookahead;
    // A negative lookahead counts as none; cast directly, it would become a huge unsigned number.
    o.pre_skip = lookahead > 0 ? static_cast<std::uint32_t>(lookahead) : 0;

    // The user's own audio: a private folder and file, whatever the umask.
    if (int e = base::make_private_dirs(part.parent_path()); e != 0)
      return std::unexpected(fmt::format("keep folder: {}", base::errno_text(e)));
    auto file = container::BufferedFile::open(part, container::BufferedFile::Open::Truncate);
    if (!file) return std::unexpected(fmt::format("keep create: {}", file.error().message));
    (void)::fchmod(file->fd(), 0600);

    std::vector<std::uint8_t> head;
    put_text(head, "OpusHead");
    head.push_back(1);                      // version
    head.push_back(1);                      // channels
    // The decoder drops this many samples at the start: a lookahead of 104 samples is written as
    // 312.
    put_le(head, 3 * o.pre_skip, 2);        // pre-skip at 48 kHz
    put_le(head, RATE, 4);                  // input rate
    put_le(head, 0, 2);                     // gain
    head.push_back(0);                      // mapping family
    std::vector<std::uint8_t> tags;
    put_text(tags, "OpusTags");
    // The vendor text needs its length in front, four bytes for "nupi"; the zero after it says
    // that no comments follow.
    put_le(tags, 4, 4);
    put_text(tags, "nupi");
    put_le(tags, 0, 4);
    const std::vector<std::uint8_t> headers[] = {std::move(head), std::move(tags)};
    auto w = container::OggWriter::with_headers(std::move(*file), container::BASE_SERIAL, headers);
    if (!w) return std::unexpected(fmt::format("keep write: {}", w.error().message));
    o.writer.emplace(std::move(*w));
    return o;
  }

  // Encodes exactly FRAME samples from `pcm` and writes the packet held from the call before; the
  // first call therefore writes nothing.
  std::expected<void, std::string> frame(const std::int16_t* pcm) {
    std::uint8_t out[1500] = {};
    opus_int32 n = opus_encode(encoder.get(), pcm, static_cast<int>(FRAME), out, sizeof out);
    if (n < 0) return std::unexpected(fmt::format("keep encode: {}", opus_strerror(n)));
    if (held) {
      // The fifth packet ends at 5 * 960 = 4800, so the sixth call writes it and closes the page.
      auto close = granule % PAGE_GRANULE == 0 ? container::OggWriter::Close::Page : container::OggWriter::Close::No;
      if (auto r = writer->put(*held, granule, close); !r)
        return std::unexpected(fmt::format("keep write: {}", r.error().message));
    }
    granule += 960;
    held.emplace(out, out + n);
    return {};
  }

  std::expected<void, std::string> flush() {
    if (auto r = writer->flush(); !r) return std::unexpected(fmt::format("keep flush: {}", r.error().message));
    return {};
  }
};

// The next chunk's bytes; none at the end or once every sender is gone.
std::optional<std::vector<std::uint8_t>> receive(Channel& ch) {
  std::unique_lock lock(ch.mutex);
  // The queue is tested before the sender count matters, so chunks still queued when the last
  // sender goes are delivered first.
  ch.ready.wait(lock, [&] { return !ch.queue.empty() || ch.senders == 0; });
  if (ch.queue.empty()) return std::nullopt;
  // An End message stays in the queue; write() stops at the first empty answer and clears the
  // queue.
  auto* audio = std::get_if<Audio>(&ch.queue.front());
  if (!audio) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes(std::move(audio->bytes));
  ch.queue.pop_front();
  return bytes;
}

// Runs on the writer thread and returns the audio's length in ms, padding left out. After an error
// it keeps taking and discarding chunks until the end, and then returns that first error.
std::expected<std::uint64_t, std::string> write(std::expected<std::filesystem::path, std::string> part,
                                                Tuning tuning, Channel& ch) {
  std::optional<std::string> failed;
  std::optional<Ogg> ogg;
  if (!part) {
    failed = std::move(part.error());
  } else if (auto o = Ogg::open(*part, tuning); !o) {
    failed = std::move(o.error());
  } else {
    ogg.emplace(std::move(*o));
  }
  std::vector<std::int16_t> buf;
  buf.reserve(1920);
  std::uint64_t total = 0;
  // Dropping `ogg` releases the encoder and the writer, so code past this point must check
  // `failed` before using it.
  auto fail = [&](std::string e) {
    failed = std::move(e);
    ogg.reset();
  };
  for (;;) {
    auto got = receive(ch);
    if (!got) break;
    const auto& bytes = *got;
    // An odd last byte is ignored; each pair is read low byte first, so 0x34, 0x12 gives 0x1234.
    size_t n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i)
      buf.push_back(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    total += n;
    size_t done = 0;
    if (!failed) {
      // With 700 samples buffered, frames start at 0 and 320, `done` ends at 640 and 60 samples
      // wait for the next chunk.
      for (; done + FRAME <= buf.size(); done += FRAME) {
        if (auto r = ogg->frame(buf.data() + done); !r) {
          fail(std::move(r.error()));
          break;
        }
      }
      if (!failed)
        if (auto r = ogg->flush(); !r) fail(std::move(r.error()));
    }
    // Failed or not, only the tail of a frame stays.
    size_t keep_from = failed ? buf.size() - buf.size() % FRAME : done;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep_from));
  }
  {
    // From here on send() returns false, and whatever came in after the End is dropped.
    std::lock_guard lock(ch.mutex);
    ch.receiver_gone = true;
    ch.queue.clear();
  }
  if (failed) return std::unexpected(std::move(*failed));

  // Zeros past the end push the encoder's lookahead out.
  size_t want = (buf.size() + ogg->pre_skip + FRAME - 1) / FRAME * FRAME;
  // With a pre-skip of 104, a tail of 60 samples grows to 320, but a tail of 300 needs 404 and
  // grows to 640.
  if (want > buf.size()) buf.resize(want, 0);
  for (size_t at = 0; at + FRAME <= buf.size(); at += FRAME)
    if (auto r = ogg->frame(buf.data() + at); !r) return std::unexpected(std::move(r.error()));
  if (ogg->held) {
    // The end position leaves out the padding, so players cut it off. For 700 samples and a
    // pre-skip of 104 it is 3 * 804 = 2412, although the three frames reach 2880.
    auto r = ogg->writer->put(*ogg->held, 3 * (total + ogg->pre_skip), container::OggWriter::Close::Stream);
    if (!r) return std::unexpected(fmt::format("keep write: {}", r.error().message));
  }
  if (auto r = ogg->flush(); !r) return std::unexpected(std::move(r.error()));
  // The data is synced before finish() renames the file, so the final name is not given to audio
  // still unwritten.
  if (::fdatasync(ogg->writer->fd()) != 0) return std::unexpected(fmt::format("keep sync: {}", base::errno_text(errno)));
  return total * 1000 / RATE;
}

}  // namespace

Sender::Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
  std::lock_guard lock(ch_->mutex);
  ++ch_->senders;
}

Sender::Sender(const Sender& o) : Sender(o.ch_) {}

// The count stays as it is, since the source loses its channel and its destructor then does
// nothing.
Sender::Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}

Sender::~Sender() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mutex);
  // Wakes a waiting receiver, which would otherwise sleep on when no End was sent.
  if (--ch_->senders == 0) ch_->ready.notify_all();
}

// False means the message was dropped: this Sender was moved from, or the writer has stopped
// receiving.
bool Sender::send(Msg m) const {
  if (!ch_) return false;
  std::lock_guard lock(ch_->mutex);
  if (ch_->receiver_gone) return false;
  ch_->queue.push_back(std::move(m));
  ch_->ready.notify_one();
  return true;
}

// Errors are not reported here: a missing history folder or a thread that did not start shows up
// in finish().
Keep Keep::start(std::expected<std::filesystem::path, std::string> history, const std::string& name, Tuning tuning) {
  Keep k;
  if (history) {
    k.folder_ = *history / "dictations";
    k.part_ = *k.folder_ / ("." + name + ".ogg.part");
  } else {
    k.folder_ = std::unexpected(history.error());
  }
  auto ch = std::make_shared<Channel>();
  // The sender must exist before the thread starts, or the writer could find an empty queue with
  // no senders and end at once.
  k.sender_.emplace(ch);
  auto result = std::make_shared<std::expected<std::uint64_t, std::string>>(std::unexpected(std::string()));
  std::expected<std::filesystem::path, std::string> part =
      history ? std::expected<std::filesystem::path, std::string>(k.part_)
              : std::unexpected(history.error());
  try {
    // The thread shares ownership of the channel and the result and does not refer to `k`, so the
    // Keep can be moved while it runs.
    std::thread t([part = std::move(part), tuning, ch, result]() mutable {
      pthread_setname_np(pthread_self(), "dictate-keep");
      try {
        *result = write(std::move(part), tuning, *ch);
      } catch (...) {
        *result = std::unexpected(std::string("keep: the writer panicked"));
        std::lock_guard lock(ch->mutex);
        ch->receiver_gone = true;
      }
    });
    k.writer_.emplace(Writer{std::move(t), std::move(result)});
  } catch (const std::system_error&) {
    // No writer: finish() says so.
  }
  return k;
}

Keep::Keep(Keep&& o) noexcept
    : folder_(std::move(o.folder_)), sender_(std::move(o.sender_)), part_(std::move(o.part_)),
      writer_(std::move(o.writer_)) {
  // A moved-from optional still holds a value. Without these resets the source's destructor would
  // try to close a writer it no longer owns.
  o.sender_.reset();
  o.writer_.reset();
}

// After finish() or a move there is no writer, so the file is left alone. Otherwise this waits for
// the writer to end before deleting its part file.
Keep::~Keep() {
  if (!writer_) return;
  (void)close();
  if (!part_.empty()) {
    std::error_code ec;
    std::filesystem::remove(part_, ec);
  }
}

std::expected<std::uint64_t, std::string> Keep::close() {
  // Other copies of the Sender may still be alive, so without the End the join below could wait on
  // them forever. Chunks queued earlier are still written.
  if (sender_) (void)sender_->send(End{});
  if (!writer_) return std::unexpected(std::string("keep: no writer thread"));
  Writer w = std::move(*writer_);
  writer_.reset();
  w.thread.join();
  return std::move(*w.result);
}

std::expected<Kept, std::string> Keep::finish(const std::string& name) && {
  auto fail = [&](std::string e) -> std::expected<Kept, std::string> {
    // Nothing unlisted stays behind: the part file goes with the failure.
    if (!part_.empty()) {
      std::error_code ec;
      std::filesystem::remove(part_, ec);
    }
    return std::unexpected(std::move(e));
  };
  auto ms = close();
  if (!ms) return fail(std::move(ms.error()));
  if (!folder_) return fail(folder_.error());
  auto final_path = *folder_ / (name + ".ogg");
  // Both names are in one folder, so the rename is a single step and the final name never shows a
  // half-written file.
  if (::rename(part_.c_str(), final_path.c_str()) != 0) return fail(fmt::format("keep rename: {}", base::errno_text(errno)));
  std::error_code ec;
  auto size = std::filesystem::file_size(final_path, ec);
  // The file is already in place, so a failed size query gives 0 instead of an error.
  return Kept{final_path, ec ? 0 : static_cast<std::uint64_t>(size), *ms};
}

// The time is in hexadecimal: 1000 ms and dictation 7 give "3e8-d7".
std::string history_id(std::uint64_t ms, std::uint64_t dictation) { return fmt::format("{:x}-d{}", ms, dictation); }

void keep_audio(const Outlet& out, std::uint64_t dictation, Keep keep, std::uint64_t release_ms) {
  auto id = history_id(release_ms, dictation);
  auto emit = [&](std::uint64_t ms, std::uint64_t bytes, std::optional<std::string> error) {
    nlohmann::ordered_json ev;
    ev["id"] = dictation;
    ev["historyId"] = id;
    ev["ms"] = ms;
    ev["bytes"] = bytes;
    ev["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    if (out.emit) out.emit("dictate-kept", ev);
  };
  auto kept = std::move(keep).finish(id);
  // Without a finished file there is nothing to journal, so only the event goes out.
  if (!kept) return emit(0, 0, std::move(kept.error()));
  // The path is relative to the history folder and must match the folder and name that start() and
  // finish() build.
  dictation::history::Kept line{id, dictation::history::stamp(release_ms), "dictations/" + id + ".ogg", kept->ms,
                                out.owner ? out.owner() : std::nullopt};
  std::optional<std::string> error;
  auto folder = out.history_dir ? out.history_dir()
                                : std::expected<std::filesystem::path, std::string>(std::unexpected(std::string("no history folder")));
  if (!folder) {
    error = "history: " + folder.error();
  } else if (auto r = dictation::history::append(*folder, line); !r) {
    error = "history: " + r.error();
  }
  // Sent after the journal attempt. If that failed, the audio file stays and the event carries its
  // real length and size along with the error.
  emit(kept->ms, kept->bytes, std::move(error));
}

}  // namespace keep
