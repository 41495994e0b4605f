// Kept dictation audio, checked from outside: libogg's own parsing, opusinfo
// and opusdec on the files the writer leaves.
#include "keep/keep.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "dictation/history.hpp"
#include "ogg_reader.hpp"

namespace fx = capture::fixture;
namespace fs = std::filesystem;
namespace history = dictation::history;
using nlohmann::ordered_json;

namespace {

// The encoder's own lookahead, as the writer will read it.
int lookahead() {
  // Built once and kept, as the value is the same for all tests. It counts samples at the
  // encoder's 16 kHz, which is why the tests multiply it by 3 to compare with Ogg positions at 48
  // kHz.
  static int la = [] {
    int err = 0;
    auto* e = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_int32 v = 0;
    opus_encoder_ctl(e, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&v));
    opus_encoder_destroy(e);
    return static_cast<int>(v);
  }();
  return la;
}

// One second of espeak-ng speech as s16le 16 kHz mono.
const std::vector<std::uint8_t>& speech_second() {
  // The speech is synthesised on first use only; later callers share the same buffer.
  static std::vector<std::uint8_t> pcm = [] {
    fx::TempDir tmp;
    auto raw = tmp.path / "speech.raw";
    (void)fx::run(fmt::format("espeak-ng --stdout 'the meeting starts now' | sox -t wav - -t raw -r 16000 -c 1 "
                                 "-b 16 -e signed-integer -L '{}'",
                                 raw.string()));
    auto bytes = fx::file_bytes(raw);
    // 16000 samples of 2 bytes. Cutting or padding with silence to exactly one second lets the
    // tests compute granules, milliseconds and sizes whatever length the tools produced.
    bytes.resize(32000, 0);
    return bytes;
  }();
  return pcm;
}

// A failed ASSERT leaves only this helper: the test is marked failed, but its caller goes on.
void send_chunks(const keep::Keep& k, const std::vector<std::uint8_t>& pcm, size_t chunk) {
  for (size_t at = 0; at < pcm.size(); at += chunk) {
    // The last chunk may be shorter. One second in 3200-byte chunks divides evenly into 10.
    auto end = std::min(pcm.size(), at + chunk);
    ASSERT_TRUE(k.sender().send(keep::Audio{{pcm.begin() + at, pcm.begin() + end}}));
  }
}

// Stands in for the application around keep_audio: supplies the history folder and the user, and
// records the emitted events in order. The outlet's callback holds a pointer to this object, so
// the Events must outlive the outlet.
struct Events {
  std::vector<std::pair<std::string, ordered_json>> got;
  keep::Outlet outlet(const fs::path& folder, std::optional<std::string> user = std::nullopt) {
    return keep::Outlet{[folder] { return std::expected<fs::path, std::string>(folder); },
                        [user] { return user; },
                        [this](const std::string& e, const ordered_json& p) { got.emplace_back(e, p); }};
  }
};

// Reads one JSON object per line. A journal that does not exist gives an empty list, which is how
// the tests check that nothing was written; a malformed line throws.
std::vector<nlohmann::json> journal(const fs::path& folder) {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder / history::FILE_NAME);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// A missing folder counts as 0. Dot files are listed as well, so a leftover part file is counted.
size_t files_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(KeptAudio, OneSecondOfSpeechIsAValidMonoStream) {
  fx::TempDir tmp;
  auto k = keep::Keep::start(tmp.path, "7-press");
  send_chunks(k, speech_second(), 3200);  // the microphone's 100 ms chunks
  Events ev;
  // The history id joins the time in hex and the dictation's id: 42 is 2a, so time 42 and id 7
  // give "2a-d7".
  keep::keep_audio(ev.outlet(tmp.path, "acct-1"), 7, std::move(k), 42);

  auto file = tmp.path / "dictations" / "2a-d7.ogg";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(files_in(tmp.path / "dictations"), 1u) << "the part file is gone";

  auto r = fx::read_ogg(file);
  EXPECT_TRUE(r.crc_ok);
  EXPECT_EQ(r.trailing, 0u);
  ASSERT_GE(r.pages.size(), 4u);
  for (const auto& p : r.pages) EXPECT_EQ(p.serial, 0x6E757069u);
  EXPECT_TRUE(r.pages[0].bos);
  ASSERT_GE(r.packets.size(), 3u);
  const auto& head = r.packets[0].data;
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
  EXPECT_EQ(head[9], 1);
  // The pre-skip is little-endian and counted at 48 kHz, so the 16 kHz lookahead appears
  // threefold. A player drops that many samples at the start.
  EXPECT_EQ(head[10] | head[11] << 8, 3 * lookahead());
  EXPECT_EQ(head[12] | head[13] << 8 | head[14] << 16 | head[15] << 24, 16000);
  const auto& tags = r.packets[1].data;
  // 8 bytes of magic, a 4-byte length, the 4-byte vendor name and a 4-byte comment count make 20.
  ASSERT_EQ(tags.size(), 20u);
  // The explicit length 16 is needed because the literal contains zero bytes, at which the string
  // would otherwise end.
  EXPECT_EQ(std::string(tags.begin(), tags.end()).substr(0, 16), std::string("OpusTags\x04\0\0\0nupi", 16));
  EXPECT_EQ(r.pages[0].granule, 0);
  EXPECT_EQ(r.pages[1].granule, 0);

  // Audio pages: five packets, each page ending on 960 × n; the last one
  // carries the end of stream at 3 × (samples + lookahead).
  const auto& last = r.pages.back();
  // Pages 0 and 1 are the headers, and the last page may be short, so only the full audio pages
  // between them are checked here.
  for (size_t i = 2; i + 1 < r.pages.size(); ++i) {
    EXPECT_EQ(r.pages[i].lacing.size(), 5u) << "page " << i;
    // Five packets of 960 samples make 4800, so page 2 ends at 4800 and page 3 at 9600.
    EXPECT_EQ(r.pages[i].granule, static_cast<int64_t>(4800 * (i - 1))) << "page " << i;
    EXPECT_FALSE(r.pages[i].eos);
  }
  EXPECT_TRUE(last.eos);
  // This is below the end of the last whole frame whenever that frame was padded, and tells the
  // decoder to cut the padding.
  EXPECT_EQ(last.granule, 3 * (16000 + lookahead()));
  // Rounds up to whole frames of 320 samples, 20 ms at 16 kHz. With a lookahead of 104, for
  // example, (16000 + 104 + 319) / 320 gives 51 frames.
  size_t frames = (16000 + lookahead() + 319) / 320;
  EXPECT_EQ(r.packets.size(), 2 + frames);

  auto info = fx::run(fmt::format("opusinfo '{}'", file.string()));
  EXPECT_EQ(info.code, 0) << info.out;
  EXPECT_NE(info.out.find("Channels: 1"), std::string::npos) << info.out;
  auto dec = tmp.path / "out.raw";
  auto d = fx::run(fmt::format("opusdec --quiet --rate 48000 '{}' '{}'", file.string(), dec.string()));
  // opusdec without a WAV name writes raw 16-bit at the file's output rate.
  EXPECT_EQ(d.code, 0) << d.out;
  // Exactly one second of 16-bit mono: the pre-skip and the end position together remove the
  // encoder's delay and the padding.
  EXPECT_EQ(fs::file_size(dec), 48000u * 2);

  ASSERT_EQ(ev.got.size(), 1u);
  EXPECT_EQ(ev.got[0].first, "dictate-kept");
  ordered_json want;
  want["id"] = 7;
  want["historyId"] = "2a-d7";
  want["ms"] = 1000;
  want["bytes"] = fs::file_size(file);
  want["error"] = nullptr;
  // Comparing the dumped text makes the order of the fields part of the check, which is why
  // ordered_json is used.
  EXPECT_EQ(ev.got[0].second.dump(), want.dump());

  auto lines = journal(tmp.path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], "2a-d7");
  EXPECT_EQ(lines[0]["at"], history::stamp(42));
  EXPECT_EQ(lines[0]["audio"], "dictations/2a-d7.ogg");
  EXPECT_EQ(lines[0]["ms"], 1000);
  EXPECT_EQ(lines[0]["user"], "acct-1");
}

TEST(KeptAudio, ShortOddAndEmptyInputs) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> chunks;
    // Without a value the writer uses the encoder's own lookahead; 0 overrides it.
    std::optional<int32_t> lookahead;
    std::uint64_t samples, ms;
  };
  // 30 bytes are 15 samples, under a millisecond, hence 0 ms. Each 641-byte chunk gives 320
  // samples and loses its odd byte, so two make 640 samples or 40 ms; carrying the byte over would
  // make 641.
  std::vector<std::uint8_t> fifteen(30, 0x10), odd(641, 0x20);
  const Case cases[] = {
      {"15 samples", {fifteen}, std::nullopt, 15, 0},
      {"an odd chunk counts its even part", {odd, odd}, std::nullopt, 640, 40},
      {"no audio", {}, std::nullopt, 0, 0},
      {"no audio, no lookahead", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fx::TempDir tmp;
    auto k = keep::Keep::start(tmp.path, "p", keep::Tuning{c.lookahead});
    for (const auto& ch : c.chunks) ASSERT_TRUE(k.sender().send(keep::Audio{ch}));
    // finish consumes the Keep and gives the file its final name from the argument.
    auto kept = std::move(k).finish("f");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->ms, c.ms);
    EXPECT_EQ(kept->bytes, fs::file_size(kept->path));
    auto r = fx::read_ogg(kept->path);
    EXPECT_TRUE(r.crc_ok);
    int la = c.lookahead ? *c.lookahead : lookahead();
    // With neither samples nor lookahead there is nothing to encode: the file ends after its two
    // header pages, and no page marks the end of stream. With a lookahead, even an empty recording
    // gets an audio page.
    if (la == 0 && c.samples == 0) {
      EXPECT_EQ(r.pages.size(), 2u);
      EXPECT_FALSE(r.pages.back().eos);
      continue;
    }
    ASSERT_GE(r.pages.size(), 3u);
    EXPECT_TRUE(r.pages.back().eos);
    EXPECT_EQ(r.pages.back().granule, static_cast<int64_t>(3 * (c.samples + static_cast<std::uint64_t>(la))));
    auto dec = tmp.path / "out.raw";
    auto d = fx::run(fmt::format("opusdec --quiet --rate 48000 '{}' '{}'", kept->path.string(), dec.string()));
    EXPECT_EQ(d.code, 0) << d.out;
    // Three output samples per input sample, two bytes each: 15 samples decode to 90 bytes.
    EXPECT_EQ(fs::file_size(dec), 3 * c.samples * 2);
  }
}

TEST(KeptAudio, FailuresLeaveNoStrayFile) {
  // No history folder: nothing on disk, the folder's own text.
  {
    fx::TempDir tmp;
    // A Keep started without a folder still accepts audio, as send_chunks asserts; the error only
    // surfaces in the event at the end.
    auto k = keep::Keep::start(std::unexpected(std::string("no local data folder: not known")), "p");
    send_chunks(k, speech_second(), 3200);
    Events ev;
    keep::keep_audio(ev.outlet(tmp.path), 3, std::move(k), 255);
    ASSERT_EQ(ev.got.size(), 1u);
    EXPECT_EQ(ev.got[0].second.dump(),
              R"({"id":3,"historyId":"ff-d3","ms":0,"bytes":0,"error":"no local data folder: not known"})");
    EXPECT_EQ(files_in(tmp.path), 0u);
  }
  // The final name taken by a folder: the rename fails, the part file goes.
  {
    fx::TempDir tmp;
    // Time 1 and id 1 make the name "1-d1.ogg", which must match the keep_audio call below for the
    // rename to collide.
    fs::create_directories(tmp.path / "dictations" / "1-d1.ogg" / "x");
    auto k = keep::Keep::start(tmp.path, "p");
    send_chunks(k, speech_second(), 3200);
    Events ev;
    keep::keep_audio(ev.outlet(tmp.path), 1, std::move(k), 1);
    ASSERT_EQ(ev.got.size(), 1u);
    auto err = ev.got[0].second["error"];
    ASSERT_TRUE(err.is_string());
    EXPECT_TRUE(err.get<std::string>().starts_with("keep rename: ")) << err;
    // On a failed rename nothing was kept, so the length is reported as 0 although a second was
    // sent.
    EXPECT_EQ(ev.got[0].second["ms"], 0);
    EXPECT_FALSE(fs::exists(tmp.path / "dictations" / ".p.ogg.part"));
    EXPECT_TRUE(journal(tmp.path).empty());
  }
  // The journal cannot be appended: the file stays, the error says so.
  {
    fx::TempDir tmp;
    fs::create_directories(tmp.path / history::FILE_NAME);  // a folder where the journal goes
    auto k = keep::Keep::start(tmp.path, "p");
    send_chunks(k, speech_second(), 3200);
    Events ev;
    keep::keep_audio(ev.outlet(tmp.path), 2, std::move(k), 16);
    ASSERT_EQ(ev.got.size(), 1u);
    auto p = ev.got[0].second;
    EXPECT_EQ(p["ms"], 1000);
    // 16 is 10 in hex. The size in the event is that of the file that stayed.
    EXPECT_EQ(p["bytes"], fs::file_size(tmp.path / "dictations" / "10-d2.ogg"));
    ASSERT_TRUE(p["error"].is_string());
    EXPECT_TRUE(p["error"].get<std::string>().starts_with("history: ")) << p;
  }
  // Forgotten before its audio was kept: no line, no file, no error.
  {
    fx::TempDir tmp;
    // Time 17 is 11 in hex, so this is the id keep_audio will build. It has to be marked before
    // the call, and the list is shared by the whole process, so no other case may reuse the id.
    history::FORGOTTEN.add("11-d9");
    auto k = keep::Keep::start(tmp.path, "p");
    send_chunks(k, speech_second(), 3200);
    Events ev;
    keep::keep_audio(ev.outlet(tmp.path), 9, std::move(k), 17);
    ASSERT_EQ(ev.got.size(), 1u);
    // The event still reports the full second, although the file and the journal line are
    // withheld.
    EXPECT_EQ(ev.got[0].second["ms"], 1000);
    EXPECT_TRUE(ev.got[0].second["error"].is_null());
    EXPECT_TRUE(journal(tmp.path).empty());
    EXPECT_EQ(files_in(tmp.path / "dictations"), 0u);
  }
  // A cancelled press drops its Keep: nothing at all stays.
  {
    fx::TempDir tmp;
    {
      auto k = keep::Keep::start(tmp.path, "p");
      send_chunks(k, speech_second(), 3200);
    }
    // The Keep went out of scope just above, so its destructor must have removed the part file by
    // the time it returned.
    EXPECT_EQ(files_in(tmp.path / "dictations"), 0u);
  }
}

// A file-size limit makes the disk fill up in the middle of the stream; in a
// child, since the limit is per process.
TEST(KeptAudio, AWriteFailingMidStreamDrainsAndLeavesNothing) {
  fx::TempDir tmp;
  auto report = tmp.path / "report";
  // The Keep is created in the child, after the limit is set. Assertions made there would not
  // reach this process's test result, so the child writes what it saw to a report file and the
  // parent checks it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 600 bytes for any file this process writes. The signal is ignored first because its default
    // action would kill the child; ignored, the write fails with "File too large" instead.
    rlimit lim{600, 600};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto k = keep::Keep::start(tmp.path / "h", "p");
    auto part = k.part_path();
    std::vector<std::uint8_t> pcm(32000 * 3, 0);
    // A square wave: the high byte flips every 40 bytes, or 20 samples, between +12288 and -12288.
    // The low bytes stay 0.
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<std::uint8_t>((i / 40) % 2 ? 0x30 : 0xd0);
    size_t sent = 0;
    // 96000 bytes in 3200-byte chunks are 30 sends. Each must be accepted even though the file
    // hits its limit on the way.
    for (size_t at = 0; at < pcm.size(); at += 3200)
      sent += k.sender().send(keep::Audio{{pcm.begin() + at, pcm.begin() + at + 3200}}) ? 1 : 0;
    auto kept = std::move(k).finish("f");
    std::ofstream out(report);
    // The report falls under the same limit, so it has to stay this short.
    out << sent << "\n" << (kept ? std::string("ok") : kept.error()) << "\n"
        << fs::exists(part) << fs::exists(tmp.path / "h" / "dictations" / "f.ogg") << "\n";
    // _exit runs no destructors, so without this close the buffered report would be lost.
    out.close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a child that ended by itself from one killed by a signal, whose report could not be
  // relied on.
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(report);
  std::string sent, error, left;
  std::getline(in, sent);
  std::getline(in, error);
  std::getline(in, left);
  EXPECT_EQ(sent, "30") << "the writer keeps draining after the failure";
  // Output may be buffered, so the failure can show up in a write or in a later flush.
  EXPECT_TRUE(std::regex_match(error, std::regex("keep (write|flush): File too large"))) << error;
  EXPECT_EQ(left, "00") << "neither the part nor the final file";
}

TEST(KeptAudio, FilesAreTheUsersOnly) {
  fx::TempDir tmp;
  // With no mask the modes seen below are the ones the writer asked for, not ones narrowed by the
  // test's environment.
  mode_t old = ::umask(0);
  auto k = keep::Keep::start(tmp.path / "new-history", "p");
  send_chunks(k, speech_second(), 3200);
  k.sender().send(keep::Audio{});
  // Runs at once, before finish renames the part file away. The wait is at most 500 times 2 ms,
  // about a second.
  auto part_mode = [&] {
    // The writer creates the part file at once; wait for it.
    for (int i = 0; i < 500 && !fs::exists(k.part_path()); ++i) ::usleep(2000);
    struct stat st {};
    ::stat(k.part_path().c_str(), &st);
    return st.st_mode & 0777;
  }();
  auto kept = std::move(k).finish("f");
  ::umask(old);
  // Asserted only after the mask is back, since a failed ASSERT leaves the test and the mask
  // belongs to the whole process.
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(part_mode, 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(kept->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither folder existed before, so both modes come from the Keep creating them.
  for (auto dir : {tmp.path / "new-history", tmp.path / "new-history" / "dictations"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(KeptAudio, KeptLineLeavesOutAMissingUser) {
  fx::TempDir tmp;
  auto k = keep::Keep::start(tmp.path, "p");
  Events ev;
  // No audio was sent, yet the dictation still gets its journal line.
  keep::keep_audio(ev.outlet(tmp.path), 5, std::move(k), 0x1234);
  auto lines = journal(tmp.path);
  ASSERT_EQ(lines.size(), 1u);
  // Without a user the field is absent, not null.
  EXPECT_FALSE(lines[0].contains("user")) << lines[0];
  EXPECT_EQ(lines[0]["id"], "1234-d5");
  EXPECT_EQ(keep::history_id(42, 7), "2a-d7");

  // A final file of the same name is replaced by the new audio.
  auto again = keep::Keep::start(tmp.path, "q");
  send_chunks(again, speech_second(), 3200);
  auto kept = std::move(again).finish("1234-d5");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->ms, 1000u);
  // The end position tells the two files apart: the earlier one held no samples, so only the new
  // audio can end at a full second plus the lookahead.
  EXPECT_EQ(fx::read_ogg(kept->path).pages.back().granule, 3 * (16000 + lookahead()));
}
