// Choosing and importing files on real files: kinds by extension, WebM files
// by their tracks (made by gst-launch-1.0, and written byte by byte where no
// encoder makes the layout), exports read whole, the imports sweep and
// discard, and drop grants.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <variant>

#include "pick/pick.hpp"
#include "pick/webm_tracks.hpp"
#include "test_support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The main page's lists.
const Strings kAudio = {"m4a", "aac", "mp3", "wav", "flac", "ogg", "opus", "webm"};
// "webm" is in both lists, so these tests see the tracks, and not the lists, decide for a
// non-empty WebM file.
const Strings kVideo = {"mkv", "mp4", "m4v", "mov", "webm"};
const Strings kExports = {"txt", "md", "markdown", "srt", "vtt", "zip", "csv"};

struct Dir : test_support::TempDir {
  Dir() : TempDir(fs::temp_directory_path(), "pick-") {}
};

void put(const fs::path& file, std::string_view bytes) {
  // Parents are made on the way, so a test can name a nested file without preparing its folders.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the modification time `age` ago (of a link itself, not its target).
void age(const fs::path& p, std::chrono::seconds ago) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The first time is the access time, left at now; the second is the modification time, the one
  // the sweep reads.
  timespec t[2] = {now, now};
  // A negative age moves the time forward: hours(-2) adds 7200 seconds.
  t[1].tv_sec -= ago.count();
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// One EBML element with an eight-byte size.
std::string element(std::string_view id, std::string_view body) {
  std::string out(id);
  // In EBML the leading zero bits of the first size byte give the length, so 0x01 announces eight
  // bytes, seven of them holding the value.
  out.push_back('\x01');
  // Writes those seven bytes with the highest first: a body of 300 bytes ends in 0x01 0x2c.
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

std::string ebml_header(std::string_view doc_type) {
  // The document type sits inside the header element, so a test can change it alone and keep the
  // rest well formed.
  return element("\x1a\x45\xdf\xa3", element("\x42\x82", doc_type));
}

// A child of the segment that holds no tracks. Placed before the track list, it makes the reader
// step over something first.
const std::string kInfo = element("\x15\x49\xa9\x66", element("\x2a\xd7\xb1", std::string("\x0f\x42\x40", 3)));

// Every entry made here carries track number 1, even when two share a list. In Matroska, type 1 is
// video, 2 is audio and 0x11 is subtitles. Extra elements go inside the entry, after the type.
std::string track(char type, std::string extra = {}) {
  return element("\xae", element("\xd7", "\x01") + element("\x83", std::string(1, type)) + extra);
}

std::string segment(std::string_view body) { return element("\x18\x53\x80\x67", body); }
std::string tracks(std::string_view body) { return element("\x16\x54\xae\x6b", body); }

void make_with_gst(const fs::path& out, const std::string& pipeline) {
  // 2>&1 brings the tool's error text into the captured output, which the assertion prints on
  // failure.
  auto r = test_support::run_shell("gst-launch-1.0 -q " + pipeline + " ! filesink location='" + out.string() +
                                   "' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_GT(fs::file_size(out), 0u);
}

// Runs the same two steps as pick_import but leaves out its export branch, so the lists can be
// varied freely.
std::expected<nupi::Json, std::string> import(const fs::path& file, const fs::path& data,
                                              const Strings& audio = kAudio, const Strings& video = kVideo) {
  auto c = pick::chosen_file(file);
  if (!c) return std::unexpected(c.error());
  return pick::import_media(*c, data, audio, video);
}

// Folds refusal and success into one word, so a table can expect an error text or a kind in the
// same column.
std::string verdict(const std::expected<nupi::Json, std::string>& r) {
  if (!r) return r.error();
  return (*r)["video"].get<bool>() ? "video" : "audio";
}

TEST(PickKinds, ExtensionsAndPaths) {
  // The table covers the edges of the last component: "a.b/c" has its dot in a folder and gives
  // nothing, "song.webm/" loses its slash first, "a." has an empty extension, and "a..b" splits at
  // the second dot.
  struct Case {
    std::string path, ext;
  } cases[] = {{"/a/CLIP.MP4", "mp4"}, {"x.tar.GZ", "gz"}, {"noext", ""},       {".webm", ""},
               {"dir/.webm", ""},      {"a.", ""},         {"a.b/c", ""},       {"song.webm/", "webm"},
               {"/", ""},              {"..", ""},         {"x.Opus", "opus"}, {"a..b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(pick::ext_of(c.path), c.ext) << c.path;

  // "webm" stands in both lists but appears once, in its place among the recordings.
  EXPECT_EQ(pick::import_filter(kAudio, kVideo, kExports),
            (Strings{"m4a", "aac", "mp3", "wav", "flac", "ogg", "opus", "webm", "mkv", "mp4", "m4v", "mov", "txt",
                     "md", "markdown", "srt", "vtt", "zip", "csv"}));
  // Only a video already among the recordings is dropped.
  EXPECT_EQ(pick::import_filter({"a", "a"}, {"b", "a", "b"}, {"a"}), (Strings{"a", "a", "b", "b", "a"}));
}

TEST(PickImport, RecordingsByExtension) {
  Dir d;
  struct Case {
    std::string name, want;
  } cases[] = {{"CLIP.MP4", "video"}, {"talk.m4a", "audio"}, {"film.mkv", "video"}, {"x.avi", "badtype"},
               {"noext", "badtype"},  {".webm", "badtype"},  {"Talk.Opus", "audio"}};
  for (const auto& c : cases) {
    // The same plain text goes into each file, so only the name can decide. ".webm" is refused for
    // having no extension and never reaches the track check.
    put(d.path / c.name, "not really media");
    EXPECT_EQ(verdict(import(d.path / c.name, d.path / "data")), c.want) << c.name;
  }
  // Only the file's extension is lower-cased, never the lists.
  put(d.path / "a.mp3", "x");
  EXPECT_EQ(verdict(import(d.path / "a.mp3", d.path / "data", {"MP3"}, {})), "badtype");
  // In both lists: a video.
  EXPECT_EQ(verdict(import(d.path / "a.mp3", d.path / "data", {"mp3"}, {"mp3"})), "video");

  auto r = import(d.path / "CLIP.MP4", d.path / "data");
  ASSERT_TRUE(r);
  // The content is 16 bytes long, hence "bytes":16. The expected text is parsed and dumped again
  // so that spacing cannot make the two differ.
  EXPECT_EQ(r->dump(), nupi::Json::parse(R"({"path":")" + (d.path / "CLIP.MP4").string() +
                                         R"(","name":"CLIP.MP4","bytes":16,"video":true,"temporary":false})")
                           .dump());
}

TEST(PickImport, ChosenFileRefusals) {
  Dir d;
  fs::create_directories(d.path / "folder.mp4");
  // The type is checked before anyone looks at the name, so a folder ending in ".mp4" is still
  // refused.
  EXPECT_EQ(pick::chosen_file(d.path / "folder.mp4").error(), "badtype");
  // The device exists and stat succeeds, so the refusal comes from the regular-file test alone.
  EXPECT_EQ(pick::chosen_file("/dev/null").error(), "badtype");
  EXPECT_EQ(pick::chosen_file(d.path / "gone.mp4").error(), "the chosen file could not be read (entity not found)");
  put(d.path / "f", "x");
  // "f" is a file used as a folder, which makes stat fail with ENOTDIR instead of ENOENT.
  EXPECT_EQ(pick::chosen_file(d.path / "f" / "x.mp4").error(), "the chosen file could not be read (not a directory)");

  // A link is followed for the size; the name is the link's own.
  put(d.path / "real.m4a", "12345");
  fs::create_symlink(d.path / "real.m4a", d.path / "link.m4a");
  auto c = pick::chosen_file(d.path / "link.m4a");
  ASSERT_TRUE(c);
  // These are the five bytes of the target, not the length of the path stored in the link.
  EXPECT_EQ(c->bytes, 5u);
  EXPECT_EQ(c->name, "link.m4a");

  // A name that is not UTF-8 is shown with U+FFFD.
  const fs::path odd = d.path / "caf\xe9.m4a";
  // A lone 0xe9 byte is allowed in a Linux file name but is not valid UTF-8.
  put(odd, "x");
  auto o = pick::chosen_file(odd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "caf\xef\xbf\xbd.m4a");
  EXPECT_EQ(pick::picked_file(*o)["path"], (d.path / "caf\xef\xbf\xbd.m4a").string());
}

TEST(PickWebm, TracksDecideVideo) {
  Dir d;
  struct Case {
    std::string name, pipeline, want;
  } made[] = {
      {"voice.webm", "audiotestsrc num-buffers=20 ! audioconvert ! opusenc ! webmmux", "audio"},
      {"screen.webm", "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! vp8enc ! webmmux", "video"},
      {"both.webm",
       "webmmux name=m videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! vp8enc ! m. "
       "audiotestsrc num-buffers=20 ! audioconvert ! opusenc ! m. m.",
       "video"},
      // Matroska proper under a .webm name is read the same way.
      {"mka.webm", "audiotestsrc num-buffers=20 ! audioconvert ! opusenc ! matroskamux", "audio"},
  };
  for (const auto& c : made) {
    // The pipeline's last element feeds the sink; a named muxer is linked
    // again by its name.
    make_with_gst(d.path / c.name, c.pipeline);
    // The files come from a real muxer, so this checks the reader against layouts the hand-written
    // ones below may not have.
    EXPECT_EQ(verdict(import(d.path / c.name, d.path / "data")), c.want) << c.name;
  }

  // 200 KiB is far more than the 32 KiB that ReadsTheHeaderOnly lets the reader take in.
  const std::string big_codec_data = element("\x63\xa2", std::string(200 * 1024, 'x'));
  // Only a file whose tracks are all audio is called audio: no tracks at all, or one subtitle
  // track beside an audio one, gives a video. The unreadable cases are text, a foreign document
  // type, a missing header and a cut. The cut comes after 40 bytes: 26 of EBML header, 12 of
  // segment id and size, then two of the four id bytes of the track list.
  struct Written {
    std::string name, bytes, want;
  } written[] = {
      {"empty.webm", "", "video"},  // empty: no check, a video by the lists
      {"notes.webm", "hello, this is text and not Matroska\n", "unreadable WebM track metadata"},
      {"trackless.webm", ebml_header("webm") + segment(kInfo), "video"},
      {"audio2.webm", ebml_header("webm") + segment(kInfo + tracks(track(2) + track(2))), "audio"},
      {"mixed.webm", ebml_header("webm") + segment(tracks(track(2) + track(1))), "video"},
      {"subs.webm", ebml_header("webm") + segment(tracks(track(2) + track(0x11))), "video"},
      // Large codec data is stepped over, not held.
      {"bigcodec.webm", ebml_header("webm") + segment(tracks(track(2, big_codec_data))), "audio"},
      {"otherdoc.webm", ebml_header("mp4!") + segment(tracks(track(2))), "unreadable WebM track metadata"},
      {"cut.webm", (ebml_header("webm") + segment(tracks(track(2) + track(2)))).substr(0, 40),
       "unreadable WebM track metadata"},
      {"noheader.webm", segment(tracks(track(2))), "unreadable WebM track metadata"},
  };
  for (const auto& c : written) {
    put(d.path / c.name, c.bytes);
    EXPECT_EQ(verdict(import(d.path / c.name, d.path / "data")), c.want) << c.name;
  }

  // A file that cannot be opened names why.
  auto c = pick::chosen_file(d.path / "voice.webm");
  ASSERT_TRUE(c);
  // Only the path is swapped. The size stays above zero, so the track check is not skipped and the
  // open must fail.
  c->path = d.path / "vanished.webm";
  EXPECT_EQ(pick::import_media(*c, d.path / "data", kAudio, kVideo).error(),
            "the chosen file could not be opened (entity not found)");
}

TEST(PickWebm, ReadsTheHeaderOnly) {
  Dir d;
  // A megabyte of padding, a megabyte of codec data and media well past the
  // header: all stepped over, only the first buffers are read.
  std::string cluster = element("\x1f\x43\xb6\x75", std::string(4 << 20, '\0'));
  // The track list comes after 1 MiB of padding and holds 1 MiB of codec data itself, so a reader
  // that did not skip both would far exceed the bound below.
  put(d.path / "long.webm",
      ebml_header("webm") + segment(kInfo + element("\xec", std::string(1 << 20, '\0')) +
                                    tracks(track(2, element("\x63\xa2", std::string(1 << 20, 'c')))) +
                                    cluster));
  int fd = ::open((d.path / "long.webm").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Called directly because import_media does not pass on how many bytes were read.
  auto t = pick::webm_tracks(fd);
  ::close(fd);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->audio_only);
  // That is 32,768 bytes from a file of more than 6 MiB.
  EXPECT_LE(t->bytes_read, 4u * 8192);
}

TEST(PickExport, NameLineThenContent) {
  Dir d;
  // A quote and a line feed in the name test the escaping: unescaped, the line feed would end the
  // name line too early.
  const fs::path file = d.path / "say \"hi\"\nthen.txt";
  put(file, "line one\nline two\n");
  auto a = pick::pick_import(file, d.path / "data", kAudio, kVideo, kExports);
  ASSERT_TRUE(a) << a.error();
  const auto& bytes = std::get<nupi::Bytes>(*a);
  std::string s(bytes.begin(), bytes.end());
  // The first raw line feed must be the separator, since the one in the name is written as a
  // backslash and an "n".
  auto lf = s.find('\n');
  EXPECT_EQ(s.substr(0, lf), R"("say \"hi\"\nthen.txt")");
  // Reading the line back as JSON must give the original name.
  EXPECT_EQ(nupi::Json::parse(s.substr(0, lf)).get<std::string>(), "say \"hi\"\nthen.txt");
  // The content keeps its own line feeds, including the last one.
  EXPECT_EQ(s.substr(lf + 1), "line one\nline two\n");
  // No sweep after an export, so no imports folder either.
  EXPECT_FALSE(fs::exists(d.path / "data" / "imports"));

  // An extension among the exports wins over the recordings' lists.
  put(d.path / "both.mp4", "x");
  // Here "mp4" is both a video and an export, so the order of the checks in pick_import decides
  // the outcome.
  auto b = pick::pick_import(d.path / "both.mp4", d.path / "data", kAudio, kVideo, {"mp4"});
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::holds_alternative<nupi::Bytes>(*b));

  // Null when the dialog ended without a file; a folder is refused.
  auto n = pick::pick_import(std::nullopt, d.path / "data", kAudio, kVideo, kExports);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::get<nupi::Json>(*n).is_null());
  fs::create_directories(d.path / "notes.txt");
  // The folder's name ends in an export's extension, but chosen_file refuses it before the
  // extension is asked for.
  EXPECT_EQ(pick::pick_import(d.path / "notes.txt", d.path / "data", kAudio, kVideo, kExports).error(), "badtype");
  // The file is missing and its extension is unsupported; the missing file is reported because
  // measuring comes first.
  EXPECT_EQ(pick::pick_import(d.path / "x.avi", d.path / "data", kAudio, kVideo, kExports).error(),
            "the chosen file could not be read (entity not found)");

  // A device under an export's name is opened, then refused.
  EXPECT_EQ(pick::read_export({"/dev/null", "null.txt", 0}).error(), "the chosen export is not a file");
  // The Chosen is built by hand, so read_export meets a missing file that chosen_file would have
  // stopped.
  EXPECT_EQ(pick::read_export({d.path / "gone.txt", "gone.txt", 0}).error(),
            "the chosen export could not be read (entity not found)");
}

TEST(PickExport, TheLimitIsOneHundredTwentyEightMebibytes) {
  Dir d;
  // One file is exactly at the limit and the other one byte over, so a bound that is off by one
  // fails on one side.
  const fs::path at = d.path / "at.txt", over = d.path / "over.txt";
  // Sparse files with marks at both ends.
  for (const auto& [file, size] : {std::pair{at, pick::kExportLimit}, std::pair{over, pick::kExportLimit + 1}}) {
    put(file, "HEAD");
    // Growing the file this way fills it with zeros without writing them out.
    fs::resize_file(file, size);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing at size - 4 overwrites the last four bytes and leaves the size unchanged.
    ASSERT_EQ(::pwrite(fd, "TAIL", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
  }
  auto a = pick::read_export(*pick::chosen_file(at));
  ASSERT_TRUE(a) << a.error();
  const std::string head = "\"at.txt\"\n";
  // The name line is 9 bytes, so the answer holds 134,217,737. The limit counts the content alone.
  ASSERT_EQ(a->size(), head.size() + pick::kExportLimit);
  EXPECT_EQ(std::string(a->begin(), a->begin() + static_cast<long>(head.size()) + 4), head + "HEAD");
  // The end mark shows that the last chunk was read whole and that no spare bytes were left in the
  // buffer.
  EXPECT_EQ(std::string(a->end() - 4, a->end()), "TAIL");

  // The true size is already over the limit here, so read_export refuses before opening the file.
  EXPECT_EQ(pick::read_export(*pick::chosen_file(over)).error(), "toobig");
  // Refused by its size alone: a path that could not be opened still reads
  // "toobig".
  EXPECT_EQ(pick::read_export({d.path / "gone.txt", "gone.txt", pick::kExportLimit + 1}).error(), "toobig");
  // A file that grew past the limit after it was measured.
  EXPECT_EQ(pick::read_export({over, "over.txt", 10}).error(), "toobig");
}

TEST(PickImports, SweepAfterAnAcceptedRecording) {
  Dir d;
  const fs::path data = d.path / "data", imports = data / "imports";
  using std::chrono::hours;
  // 24 digits in both letter cases, as the sweep accepts either.
  const std::string hex = "0123456789abcdefABCDEF01";
  // Each entry breaks at most one condition of the sweep, so a failure points at the rule that
  // changed. The ages of 47 and 49 hours lie on either side of the 48-hour limit.
  struct Entry {
    std::string name;
    hours old;
    bool swept;
  } entries[] = {
      {hex + ".webm", hours(49), true},
      {hex, hours(49), true},
      {"aaaaaaaaaaaaaaaaaaaaaaaa.tar.gz", hours(49), false},  // the stem keeps ".tar"
      {"bbbbbbbbbbbbbbbbbbbbbbbb.m4a", hours(47), false},
      {"notahexnameatallreally!.m4a", hours(49), false},
      {"cccccccccccccccccccccccc0.m4a", hours(49), false},  // 25 digits
      {"gggggggggggggggggggggggg.m4a", hours(49), false},
      {"dddddddddddddddddddddddd.m4a", hours(-2), false},  // from the future
  };
  auto fill = [&] {
    for (const auto& e : entries) {
      put(imports / e.name, "x");
      // The age is set after the write, because writing sets the modification time to now.
      age(imports / e.name, e.old);
    }
    // A folder with a name of hexadecimal digits and an old date, so that only its type can save
    // it.
    fs::create_directories(imports / "eeeeeeeeeeeeeeeeeeeeeeee");
    age(imports / "eeeeeeeeeeeeeeeeeeeeeeee", hours(49));
    put(d.path / "target.m4a", "keep");
    fs::create_symlink(d.path / "target.m4a", imports / "ffffffffffffffffffffffff.m4a");
    // age() changes the link's own time, so the link looks old enough and must survive by its
    // type.
    age(imports / "ffffffffffffffffffffffff.m4a", hours(49));
  };
  // With false, every entry must still exist; with true, only those marked as swept may be gone.
  auto check = [&](bool swept_expected) {
    for (const auto& e : entries)
      EXPECT_EQ(fs::exists(imports / e.name), !(e.swept && swept_expected)) << e.name;
    EXPECT_TRUE(fs::is_directory(imports / "eeeeeeeeeeeeeeeeeeeeeeee"));
    // is_symlink looks at the link itself, so this would notice if the sweep removed the link and
    // kept its target.
    EXPECT_TRUE(fs::is_symlink(imports / "ffffffffffffffffffffffff.m4a"));
    EXPECT_TRUE(fs::exists(d.path / "target.m4a"));
  };
  fill();
  put(d.path / "talk.m4a", "x");
  put(d.path / "note.txt", "x");
  // No sweep after pick_file, an export or a refusal.
  ASSERT_TRUE(pick::pick_file(d.path / "talk.m4a"));
  ASSERT_TRUE(pick::pick_import(d.path / "note.txt", data, kAudio, kVideo, kExports));
  put(d.path / "x.avi", "x");
  // The refusal happens inside import_media, before it reaches the sweep.
  ASSERT_FALSE(pick::pick_import(d.path / "x.avi", data, kAudio, kVideo, kExports));
  check(false);
  // The first accepted recording, and so the first call here that may delete anything.
  ASSERT_TRUE(pick::pick_import(d.path / "talk.m4a", data, kAudio, kVideo, kExports));
  check(true);

  // An accepted recording makes the folder; without a data folder it still
  // answers.
  Dir e;
  // "fresh" does not exist yet, so both it and the folder within must be made.
  EXPECT_TRUE(import(d.path / "talk.m4a", e.path / "fresh"));
  EXPECT_TRUE(fs::is_directory(e.path / "fresh" / "imports"));
  // With an empty data folder imports_dir fails; import_media skips the sweep and answers anyway.
  EXPECT_TRUE(import(d.path / "talk.m4a", ""));
}

TEST(PickImports, DiscardOnlyDirectlyInTheFolder) {
  Dir d;
  const fs::path data = d.path / "data", imports = data / "imports";
  put(imports / "mine.webm", "x");
  put(imports / "sub" / "deeper.webm", "x");
  put(d.path / "outside.webm", "x");
  fs::create_symlink(d.path / "outside.webm", imports / "link.webm");
  // Each path is left for its own reason. The link resolves to a file outside the folder,
  // "deeper.webm" has "sub" as its parent, and "sub" lies in the right place but is not a regular
  // file. "imports/../imports" resolves to the folder itself, whose parent is the data folder. The
  // last two kinds of path do not resolve at all.
  struct Case {
    fs::path path;
  } kept[] = {{d.path / "outside.webm"},    {imports / "sub" / "deeper.webm"}, {imports / "sub"},
              {imports / "link.webm"},      {imports / "gone.webm"},           {imports / ".." / "imports"},
              {"relative-nothing.webm"}};
  for (const auto& c : kept) {
    auto r = pick::discard_import_answer(data, c.path.string());
    // Leaving a path alone is a success with a null answer, so the caller cannot tell it from a
    // deletion.
    ASSERT_TRUE(r) << c.path;
    EXPECT_TRUE(std::get<nupi::Json>(*r).is_null());
  }
  EXPECT_TRUE(fs::exists(d.path / "outside.webm"));
  EXPECT_TRUE(fs::exists(imports / "sub" / "deeper.webm"));
  EXPECT_TRUE(fs::is_symlink(imports / "link.webm"));

  // The path goes through "sub" and back and resolves to a file directly in the folder, so it is
  // deleted.
  ASSERT_TRUE(pick::discard_import(data, (imports / "sub" / ".." / "mine.webm").string()));
  EXPECT_FALSE(fs::exists(imports / "mine.webm"));

  // The folder is made by the lookup.
  Dir e;
  // "x" does not exist, but the folder is looked up before the path is resolved.
  ASSERT_TRUE(pick::discard_import(e.path / "d", (e.path / "x").string()));
  EXPECT_TRUE(fs::is_directory(e.path / "d" / "imports"));
  // The data folder is checked first, so this fails whether or not the given path exists.
  EXPECT_EQ(pick::discard_import("", "/tmp/x").error(), "no data folder for нупи: no app-local data folder");
  put(e.path / "file", "x");
  // The data folder is a plain file here, so no folder can be made beneath it.
  EXPECT_EQ(pick::discard_import(e.path / "file", "/tmp/x").error(),
            (e.path / "file" / "imports").string() + ": Not a directory");
}

TEST(PickDropped, GrantsAreSpentOnce) {
  Dir d;
  pick::DroppedImports grants;
  EXPECT_EQ(pick::prepare_dropped_import(grants, "nope", d.path, kAudio, kVideo).error(),
            "the dropped file is no longer available");

  // The grant names a file that does not exist yet: the first try spends it on the failed check.
  grants.grant("g1", d.path / "missing.m4a");
  EXPECT_EQ(pick::prepare_dropped_import(grants, "g1", d.path, kAudio, kVideo).error(),
            "the chosen file could not be read (entity not found)");
  put(d.path / "missing.m4a", "x");
  // The file exists by now, so only the spent grant can explain the refusal.
  EXPECT_EQ(pick::prepare_dropped_import(grants, "g1", d.path, kAudio, kVideo).error(),
            "the dropped file is no longer available");

  // The same path under a new id works, since a grant is spent by id and not by file.
  grants.grant("g2", d.path / "missing.m4a");
  auto ok = pick::prepare_dropped_import(grants, "g2", d.path, kAudio, kVideo);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(std::get<nupi::Json>(*ok)["video"].get<bool>());

  grants.grant("g3", d.path / "missing.m4a");
  grants.poison();
  // The grant was made before the poisoning and is still stored; take refuses before looking it
  // up.
  EXPECT_EQ(pick::prepare_dropped_import(grants, "g3", d.path, kAudio, kVideo).error(), "drop grants unavailable");
}

TEST(PickFile, AnswersPathNameAndSize) {
  Dir d;
  auto n = pick::pick_file(std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::get<nupi::Json>(*n).is_null());
  fs::create_directories(d.path / "folder");
  EXPECT_EQ(pick::pick_file(d.path / "folder").error(), "badtype");
  put(d.path / "any.bin", "abc");
  auto a = pick::pick_file(d.path / "any.bin");
  ASSERT_TRUE(a);
  // Exactly three keys: "video" and "temporary" belong to imports only.
  EXPECT_EQ(std::get<nupi::Json>(*a).dump(),
            R"({"path":")" + (d.path / "any.bin").string() + R"(","name":"any.bin","bytes":3})");
  // Attaching a file never asks for the imports folder, so none is made.
  EXPECT_FALSE(fs::exists(d.path / "imports"));
}

// Only a path answered to the page is chosen, and it is kept by real path.
TEST(PickChosen, OnlyFilesAnsweredByPathAreChosen) {
  Dir d;
  const fs::path data = d.path / "data";
  for (const char* name : {"any.bin", "talk.m4a", "notes.txt", "x.avi", "dropped.ogg"}) put(d.path / name, "x");
  fs::create_directories(d.path / "folder");
  pick::ChosenFiles chosen;
  ASSERT_TRUE(pick::pick_file(std::nullopt, &chosen));
  ASSERT_FALSE(pick::pick_file(d.path / "folder", &chosen));
  // The import succeeds but answers with content instead of a path, so nothing may be kept.
  ASSERT_TRUE(pick::pick_import(d.path / "notes.txt", data, kAudio, kVideo, kExports, &chosen));  // bytes
  ASSERT_FALSE(pick::pick_import(d.path / "x.avi", data, kAudio, kVideo, kExports, &chosen));
  // These three paths all exist and resolve, so has() says no because they were never added.
  EXPECT_FALSE(chosen.has(d.path / "folder"));
  EXPECT_FALSE(chosen.has(d.path / "notes.txt"));
  EXPECT_FALSE(chosen.has(d.path / "x.avi"));

  ASSERT_TRUE(pick::pick_file(d.path / "any.bin", &chosen));
  ASSERT_TRUE(pick::pick_import(d.path / "talk.m4a", data, kAudio, kVideo, kExports, &chosen));
  pick::DroppedImports grants;
  grants.grant("g", d.path / "dropped.ogg");
  ASSERT_TRUE(pick::prepare_dropped_import(grants, "g", data, kAudio, kVideo, &chosen));
  // One file for each route that answers with a path: attached, imported and dropped.
  for (const char* name : {"any.bin", "talk.m4a", "dropped.ogg"}) EXPECT_TRUE(chosen.has(d.path / name)) << name;
}

TEST(PickChosen, RealPathsDecide) {
  Dir d;
  put(d.path / "a" / "talk.m4a", "x");
  put(d.path / "a" / "secret.txt", "x");
  put(d.path / "b" / "other.m4a", "x");
  fs::create_directories(d.path / "a" / "sub");
  fs::create_symlink(d.path / "a" / "talk.m4a", d.path / "b" / "to-talk.m4a");
  // Neither this link nor the one to "talk.m4a" is ever added; they pass only if has() compares
  // the files they lead to.
  fs::create_symlink(d.path / "b" / "other.m4a", d.path / "b" / "to-other.m4a");
  fs::create_symlink(d.path / "b" / "other.m4a", d.path / "b" / "moved.m4a");
  pick::ChosenFiles chosen;
  chosen.add(d.path / "a" / "talk.m4a");
  chosen.add(d.path / "b" / "moved.m4a");  // a link: its target is what was chosen
  chosen.add(d.path / "gone.m4a");         // never there: nothing is kept
  // The link is replaced after it was chosen. add() stored "other.m4a", so the old target stays
  // allowed while the link now leads to a file nobody chose.
  fs::remove(d.path / "b" / "moved.m4a");
  fs::create_symlink(d.path / "a" / "secret.txt", d.path / "b" / "moved.m4a");

  // The match is exact, not by prefix: folder "a" holds a chosen file but is not chosen itself.
  // The relative and the empty path are refused before they are resolved.
  const struct {
    fs::path path;
    bool allowed;
  } cases[] = {
      {d.path / "a" / "talk.m4a", true},
      {d.path / "b" / "to-talk.m4a", true},  // a link to the chosen file
      {d.path / "a" / "sub" / ".." / "talk.m4a", true},
      {d.path / "b" / ".." / "a" / "talk.m4a", true},
      {d.path / "b" / "other.m4a", true},  // the chosen link's target
      {d.path / "b" / "to-other.m4a", true},
      {d.path / "b" / "moved.m4a", false},  // the link now points elsewhere
      {d.path / "a" / "secret.txt", false},
      {d.path / "a" / "talk.m4a" / ".." / "secret.txt", false},
      {d.path / "a" / "sub" / ".." / "secret.txt", false},
      {d.path / "a", false},
      {d.path / "gone.m4a", false},
      {fs::path("talk.m4a"), false},
      {fs::path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen.has(c.path), c.allowed) << c.path;
}

}  // namespace
