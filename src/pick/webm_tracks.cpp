#include "pick/webm_tracks.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <sys/types.h>
#include <unistd.h>

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

namespace pick {
namespace {

constexpr std::size_t kBuffer = 8192;
// Positive codes are ours: the parser stops and hands them back.
constexpr std::int32_t kReachedMedia = 1;
constexpr std::int32_t kNotMatroska = 2;
constexpr std::uint64_t kLargest = 64 * 1024;

// Buffered reads of 8 KiB; skips past the buffer seek instead of reading.
class FdReader final : public webm::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  webm::Status Read(std::size_t want, std::uint8_t* out, std::uint64_t* got) override {
    *got = 0;
    while (want > 0) {
      if (start_ == end_) {
        auto f = fill();
        if (f.code != webm::Status::kOkCompleted) return *got > 0 ? webm::Status(webm::Status::kOkPartial) : f;
      }
      std::size_t n = std::min(want, end_ - start_);
      std::memcpy(out, buf_ + start_, n);
      start_ += n;
      out += n;
      want -= n;
      *got += n;
      position_ += n;
    }
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status Skip(std::uint64_t want, std::uint64_t* skipped) override {
    *skipped = 0;
    std::uint64_t n = std::min<std::uint64_t>(want, end_ - start_);
    start_ += n;
    *skipped += n;
    position_ += n;
    want -= n;
    if (want == 0) return webm::Status(webm::Status::kOkCompleted);
    // Past the buffer: seek, but never beyond the end, so a size that lies
    // about the file ends as an end of file rather than a silent success.
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (here < 0 || size < 0) return webm::Status(webm::Status::kInvalidElementSize);
    std::uint64_t left = static_cast<std::uint64_t>(size - std::min(here, size));
    std::uint64_t step = std::min(want, left);
    if (::lseek(fd_, here + static_cast<off_t>(step), SEEK_SET) < 0)
      return webm::Status(webm::Status::kInvalidElementSize);
    *skipped += step;
    position_ += step;
    if (step == want) return webm::Status(webm::Status::kOkCompleted);
    return *skipped > 0 ? webm::Status(webm::Status::kOkPartial) : webm::Status(webm::Status::kEndOfFile);
  }

  std::uint64_t Position() const override { return position_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  webm::Status fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return webm::Status(webm::Status::kInvalidElementValue);
      if (n == 0) return webm::Status(webm::Status::kEndOfFile);
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
      bytes_read_ += static_cast<std::uint64_t>(n);
      return webm::Status(webm::Status::kOkCompleted);
    }
  }

  int fd_;
  std::uint8_t buf_[kBuffer];
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t position_ = 0, bytes_read_ = 0;
};

class Tracks final : public webm::Callback {
 public:
  webm::Status OnElementBegin(const webm::ElementMetadata& m, webm::Action* action) override {
    if (first_) {
      first_ = false;
      if (m.id != webm::Id::kEbml) return webm::Status(kNotMatroska);
    }
    switch (m.id) {
      // The media begins: whatever tracks there are have been seen.
      case webm::Id::kCluster:
      case webm::Id::kCues:
        return webm::Status(kReachedMedia);
      // Only the track list matters; the rest of the header is skipped, so a
      // large attachment or tag block is never read.
      case webm::Id::kSeekHead:
      case webm::Id::kInfo:
      case webm::Id::kChapters:
      case webm::Id::kTags:
      case webm::Id::kVoid:
        *action = webm::Action::kSkip;
        break;
      case webm::Id::kEbml:
      case webm::Id::kSegment:
      case webm::Id::kTracks:
      case webm::Id::kTrackEntry:
        break;
      default:
        // A large value inside the track list (codec data, say) is not
        // needed, and would otherwise be held in memory whole.
        if (m.size != webm::kUnknownElementSize && m.size > kLargest) *action = webm::Action::kSkip;
        break;
    }
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnEbml(const webm::ElementMetadata&, const webm::Ebml& ebml) override {
    const std::string& type = ebml.doc_type.value();
    if (type != "webm" && type != "matroska") return webm::Status(kNotMatroska);
    ebml_ = true;
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnSegmentBegin(const webm::ElementMetadata&, webm::Action*) override {
    if (!ebml_) return webm::Status(kNotMatroska);
    segment_ = true;
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    ++tracks_;
    if (!t.track_type.is_present() || t.track_type.value() != webm::TrackType::kAudio) all_audio_ = false;
    return webm::Status(webm::Status::kOkCompleted);
  }

  bool segment() const { return segment_; }
  bool audio_only() const { return tracks_ > 0 && all_audio_; }

 private:
  bool first_ = true, ebml_ = false, segment_ = false;
  bool all_audio_ = true;
  std::uint64_t tracks_ = 0;
};

}  // namespace

std::expected<WebmTracks, std::string> webm_tracks(int fd) {
  const std::string unreadable = "unreadable WebM track metadata";
  try {
    FdReader reader(fd);
    Tracks tracks;
    webm::WebmParser parser;
    webm::Status s = parser.Feed(&tracks, &reader);
    bool done = s.code == kReachedMedia || (s.code == webm::Status::kOkCompleted && tracks.segment());
    if (!done) return std::unexpected(unreadable);
    return WebmTracks{tracks.audio_only(), reader.bytes_read()};
  } catch (const std::bad_alloc&) {
    return std::unexpected(unreadable);
  } catch (const std::exception&) {
    return std::unexpected(unreadable);
  }
}

}  // namespace pick
