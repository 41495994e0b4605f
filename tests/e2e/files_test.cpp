// Choosing a file and saving a text or a dictation's audio through the real
// program's own GTK dialogs, driven by xdotool as a user would: Ctrl+L, the
// path, Return; Escape cancels.
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fake_product.hpp"
#include "program.hpp"

namespace {

using e2e::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the program's file dialogs from outside and checks both the page's answer and the disk.
// SetUp starts the program on a fresh folder; ask() then sends a command, finds the dialog as a
// window that was not there before, types into it and polls for the answer. The answer waits in
// one page variable, window.__answer, so asks have to run one after another. Commands that should
// open no dialog are invoked directly, with the set of windows compared before and after.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a new fixture for each test, so a file chosen in one test is not already
// chosen in the next, and data written by one is not seen by another.
class Files : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. Waiting for the ready mark matters because the tests
  // invoke commands through the page at once.
  void SetUp() override {
    // The data folder lies inside the test's own folder; the dictation test relies on this to
    // place its files where the program looks for them.
    ASSERT_TRUE(p_.start({NUPI_PROGRAM}, dir_.path, {"XDG_DATA_HOME=" + (dir_.path / "data").string()}).has_value());
    ASSERT_TRUE(p_.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                    .has_value());
  }
  // Window ids as text, one for each line xdotool prints. With no match the output is empty and so
  // is the set. Being sets, two results can be compared whole or searched for a newcomer.
  std::set<std::string> windows() {
    auto r = test_support::run_shell("xdotool search --onlyvisible --pid " + std::to_string(p_.pid()) + " 2>/dev/null");
    std::set<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);)
      if (!id.empty()) ids.insert(id);
    return ids;
  }
  // Asks `cmd` of the main page without waiting, then types `keys` into the
  // dialog it opens (the program's one new window); its answer.
  // `shape` is a JS function of the answer (it may be async) that gives what
  // is handed back.
  Json ask(const std::string& cmd, const Json& args, const std::string& keys, const std::string& shape = "(v) => v") {
    // Taken before the command is sent: a dialog already in this set would not count as new, and
    // the search below would run out its 20 seconds.
    const auto before = windows();
    // The script returns true without awaiting the command, which cannot finish until the keys
    // below are typed. Dumping cmd and args as JSON makes them valid JavaScript literals, quotes
    // included. Wrapping the result in ok or err keeps a command that answers null apart from one
    // that has not answered yet.
    EXPECT_TRUE(p_.eval("window.__answer = undefined; window.__NUPI_IPC__.invoke(" + Json(cmd).dump() + ", " +
                        args.dump() + ").then(async (v) => { window.__answer = { ok: await (" + shape +
                        ")(v) }; }, (e) => { window.__answer = { err: String(e) }; }); return true")
                    .is_boolean());
    std::string dialog;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          // If more than one new window is up, the last in the set's order is taken, so this
          // counts on the command opening a single one.
          for (const auto& w : windows())
            if (!before.contains(w)) dialog = w;
          return !dialog.empty();
        },
        20s))
        << "no dialog opened for " << cmd;
    // ASSERT macros need a function that returns void, so the failure above is recorded without
    // stopping. Returning null here keeps the keys from going to some other window.
    if (dialog.empty()) return Json();
    // The keys go to whichever window has the focus, hence the activation first. Joining the steps
    // with && lets the exit code report a failure in an earlier step too.
    auto typed = test_support::run_shell("xdotool windowactivate --sync " + dialog + " && sleep 0.3 && " + keys + " 2>&1");
    EXPECT_EQ(typed.code, 0) << typed.out;
    Json answer;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          // An unset variable becomes null, which means keep polling. A cancelled pick is {"ok":
          // null}, an object, and so ends the wait.
          answer = p_.eval("return window.__answer ?? null;");
          return !answer.is_null();
        },
        20s));
    return answer;
  }
  // Ctrl+L opens the path entry and Ctrl+A selects what it already holds, so the typed path
  // replaces it instead of being added to it. The pauses let the dialog catch up before the next
  // key. The path stands in single quotes for the shell and must not contain one itself.
  static std::string typed_path(const fs::path& p) {
    return "xdotool key --clearmodifiers ctrl+l && sleep 0.3 && xdotool key ctrl+a && xdotool type --delay 5 '" +
           p.string() + "' && sleep 0.5 && xdotool key Return";
  }

  // Declared before p_, so it is built first, as SetUp's paths need, and destroyed after the
  // program that works in it.
  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-files-"};
  e2e::Program p_;
};

// Follows one file through refusal, choice, upload and an attempted discard, with a second file in
// the same folder as the control.
TEST_F(Files, PickAFileOrCancel) {
  const fs::path file = dir_.path / "Talk.M4A";
  const fs::path other = dir_.path / "Other.m4a";
  // The temporary stream closes at the end of the statement, so the 16 bytes are on disk before
  // the program looks. The capitals in the name check that it comes back as spelled.
  std::ofstream(file) << "not really audio";
  std::ofstream(other) << "never chosen";
  // An upload by path to the notes fake: refused outside the app's folders
  // unless chosen; an allowed one arrives whole.
  test_e2e::FakeServer notes;
  ASSERT_NE(notes.port(), 0);
  // The id decides where the fake files the upload: "r1" is looked up below as "r1/0".
  const auto send = [&](const fs::path& path, const std::string& id) {
    return p_.invoke("upload_recording", {{"req",
                                           {{"apiBase", notes.base()},
                                            {"token", test_e2e::TOKEN},
                                            {"recordingId", id},
                                            {"path", path.string()},
                                            {"client", "{}"},
                                            {"interruptions", 0},
                                            {"singleFile", true}}}});
  };
  // Gives the error text, or an empty string when the upload was accepted. Refusals share the id
  // "r0", so one lookup at the end can show that none of them reached the fake.
  const auto upload = [&](const fs::path& path) { return send(path, "r0").value("err", ""); };
  const std::string outside = file.string() + " lies outside the folders of this app";
  // The same call on the same file succeeds after the pick below, which shows that the choice is
  // what opens the way.
  EXPECT_EQ(upload(file), outside);

  const Json picked = ask("pick_file", Json::object(), typed_path(file));
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  EXPECT_EQ(picked["ok"]["path"], file.string()) << picked.dump();
  EXPECT_EQ(picked["ok"]["name"], "Talk.M4A");
  EXPECT_EQ(picked["ok"]["bytes"], 16);
  // Cancelling is an answer, null under ok, and not an error.
  EXPECT_EQ(ask("pick_file", Json::object(), "xdotool key Escape"), Json({{"ok", nullptr}}));

  // The cut keeps the 64 hex digits but leaves the line feed, which is why one is added to the
  // fake's digest when the two are compared.
  const std::string sha = test_support::run_shell("sha256sum '" + file.string() + "' | cut -c1-64").out;
  // The second spelling goes through a folder "x" that this test does not create. It still has to
  // be taken as the chosen file, so the match cannot be on the typed text alone.
  for (const auto& [path, id] : {std::pair{file, "r1"}, std::pair{dir_.path / "x" / ".." / "Talk.M4A", "r2"}}) {
    const Json sent = send(path, id);
    EXPECT_EQ(sent, Json({{"ok", {{"bytes", 16}, {"status", "uploaded"}}}})) << path;
    const Json arrived = notes.get("/__fake/state")["notes"]["objects"][std::string(id) + "/0"];
    EXPECT_EQ(arrived.value("size", 0), 16) << arrived.dump();
    EXPECT_EQ(arrived.value("sha256", "") + "\n", sha);
  }
  // This file sits beside the chosen one and is still refused: a choice covers the file and not
  // its folder.
  EXPECT_EQ(upload(other), other.string() + " lies outside the folders of this app");
  // A refused upload sends nothing.
  EXPECT_FALSE(notes.get("/__fake/state")["notes"]["objects"].contains("r0/0"));
  // Chosen for upload, the file is still the user's: never deleted.
  EXPECT_EQ(p_.invoke("discard_local", {{"path", file.string()}}).value("err", ""), outside);
  EXPECT_TRUE(fs::exists(file));
}

// An export's bytes as the page sees them: its size, its first line and the
// rest as text.
constexpr const char* kExportShape = R"JS((v) => {
  if (!(v instanceof Uint8Array)) return v;
  const lf = v.indexOf(10);
  const text = (a) => new TextDecoder().decode(a);
  return { bytes: v.length, head: text(v.subarray(0, lf)), rest: text(v.subarray(lf + 1)) };
})JS";

// Real media come first, since the answer for webm depends on what is inside; then the cases run
// in one program, followed by an export.
TEST_F(Files, ImportAMeetingFileThroughTheOpenDialog) {
  // The import page's own lists.
  const Json lists = {{"extensions", {"m4a", "aac", "mp3", "wav", "flac", "ogg", "opus", "webm"}},
                      {"videos", {"mkv", "mp4", "m4v", "mov", "webm"}},
                      {"exports", {"txt", "md", "markdown", "srt", "vtt", "zip", "csv"}}};
  const fs::path media = dir_.path / "media";
  fs::create_directories(media);
  const std::pair<const char*, const char*> made[] = {
      {"Talk.MP4", "audiotestsrc num-buffers=20 ! audioconvert ! voaacenc ! mp4mux"},
      {"voice.m4a", "audiotestsrc num-buffers=20 ! audioconvert ! voaacenc ! mp4mux"},
      {"film.mkv", "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! vp8enc ! matroskamux"},
      {"voice.webm", "audiotestsrc num-buffers=20 ! audioconvert ! opusenc ! webmmux"},
      {"screen.webm", "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! vp8enc ! webmmux"},
  };
  // A missing encoder or muxer stops the test here, with the tool's message, and does not show up
  // later as a wrong answer from the program.
  for (const auto& [name, pipeline] : made) {
    const auto r = test_support::run_shell(std::string("gst-launch-1.0 -q ") + pipeline + " ! filesink location='" +
                                           (media / name).string() + "' 2>&1");
    ASSERT_EQ(r.code, 0) << name << ": " << r.out;
  }
  // An extension in none of the lists, no extension, and a name that is just a dot and a listed
  // word. The last must count as having no extension.
  for (const char* name : {"x.avi", "noext", ".webm"}) std::ofstream(media / name) << "not really media";

  struct Case {
    std::string file;  // empty: the dialog is cancelled
    Json want;         // the page's answer, or an "err" text
  };
  // The size is read while the table is being built, so the files have to exist by then; file_size
  // throws on a missing one.
  const auto video = [&](const std::string& name, bool is_video) {
    return Json({{"ok",
                  {{"path", (media / name).string()},
                   {"name", name},
                   {"bytes", fs::file_size(media / name)},
                   {"video", is_video},
                   {"temporary", false}}}});
  };
  const Json badtype = {{"err", "badtype"}};
  // Talk.MP4 holds sound alone and still counts as video, since mp4 is listed under videos only;
  // its capitals do not matter. The two webm files differ in content: voice.webm has no picture
  // and gives false, screen.webm has one and gives true.
  const Case cases[] = {
      {"", {{"ok", nullptr}}},
      {"Talk.MP4", video("Talk.MP4", true)},
      {"voice.m4a", video("voice.m4a", false)},
      {"film.mkv", video("film.mkv", true)},
      {"voice.webm", video("voice.webm", false)},
      {"screen.webm", video("screen.webm", true)},
      {"x.avi", badtype},
      {"noext", badtype},
      {".webm", badtype},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.empty() ? "cancelled" : c.file);
    EXPECT_EQ(ask("pick_import", lists, c.file.empty() ? "xdotool key Escape" : typed_path(media / c.file)), c.want);
  }

  // An export arrives as bytes: its name as one JSON string, a line feed,
  // then the file unchanged. The name's quote and line feed are escaped; the
  // line feed cannot be typed, so the dialog's completion of "say" names it.
  const fs::path exports = dir_.path / "exports";
  fs::create_directories(exports);
  const std::string content = "line one\nline two\n";
  std::ofstream(exports / "say \"hi\"\nthen.txt") << content;
  // Typing stops at "say" and waits a second for the completion, which is unambiguous because the
  // folder holds a single file.
  const Json text = ask("pick_import", lists,
                        "xdotool key --clearmodifiers ctrl+l && sleep 0.3 && xdotool key ctrl+a && xdotool type "
                        "--delay 5 '" + (exports / "say").string() + "' && sleep 1 && xdotool key Return",
                        kExportShape);
  // A raw string, so the backslashes are really in the expected bytes. The head is 22 bytes, the
  // line feed 1 and the content 18, which makes 41. With the name's own line feed escaped, the
  // first byte 10 is the separator.
  const std::string head = R"("say \"hi\"\nthen.txt")";
  EXPECT_EQ(text, Json({{"ok", {{"bytes", head.size() + 1 + content.size()}, {"head", head}, {"rest", content}}}}));
}

// The limit is 134217728 bytes, 128 times 1024 times 1024. One file has exactly that size and the
// other a single byte more.
TEST_F(Files, AnExportUpToTheLimitArrivesWholeOneByteMoreIsNeverRead) {
  const Json lists = {{"extensions", {"m4a"}}, {"videos", {"mp4"}}, {"exports", {"txt"}}};
  const fs::path at = dir_.path / "at.txt", over = dir_.path / "over.txt";
  // Random bytes make a lost, repeated or swapped block show up in the digest.
  auto made = test_support::run_shell("head -c 134217728 /dev/urandom > '" + at.string() + "' && sha256sum '" +
                                      at.string() + "' | cut -c1-64");
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string sha = made.out.substr(0, 64);
  // Sparse, with its last read long ago: a read would move its access time.
  made = test_support::run_shell("truncate -s 134217729 '" + over.string() + "' && touch -a -d 2001-01-01 '" +
                                 over.string() + "'");
  ASSERT_EQ(made.code, 0) << made.out;
  const auto written = fs::last_write_time(over);
  // Read after touch has set the access time to 2001. Under the usual relatime mounts a read
  // updates the access time when it is older than a day or than the last change, and this one is
  // both.
  struct ::stat before {};
  ASSERT_EQ(::stat(over.c_str(), &before), 0);

  // The page computes the digest itself, so a short object comes back and not 128 MiB. The head
  // "at.txt" with its quotes is 8 bytes, so lf is 8 and v.length is 134217737; taking off lf and 1
  // more leaves 134217728.
  const Json whole = ask("pick_import", lists, typed_path(at), R"JS(async (v) => {
    if (!(v instanceof Uint8Array)) return v;
    const lf = v.indexOf(10);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', v.subarray(lf + 1)));
    return { head: new TextDecoder().decode(v.subarray(0, lf)), bytes: v.length - lf - 1,
             sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
  })JS");
  EXPECT_EQ(whole, Json({{"ok", {{"head", "\"at.txt\""}, {"bytes", 134217728}, {"sha256", sha}}}}));

  // Choosing the file works as before; the refusal arrives as an error text in place of bytes.
  EXPECT_EQ(ask("pick_import", lists, typed_path(over)), Json({{"err", "toobig"}}));
  struct ::stat after {};
  ASSERT_EQ(::stat(over.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "the file over the limit was read";
  EXPECT_EQ(fs::last_write_time(over), written);
}

TEST_F(Files, AlertAndConfirmGetTheRefusalAndNoBox) {
  // No window is granted the dialog plug-in: the page script sends alert and
  // confirm there, confirm answers false at once, and the refusal is logged.
  const auto before = windows();
  // Both calls return at once, while the refusals are logged later, so the script polls up to 100
  // times 50 ms for two messages. They are sorted because their order is not fixed, and
  // console.error is put back afterwards.
  const Json got = p_.eval(R"JS(
    const seen = [];
    const log = console.error;
    console.error = (...parts) => { seen.push(parts.map(String).join(' ')); };
    const answers = [window.confirm('Delete everything?'), window.alert('Hello')];
    for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
    console.error = log;
    return { answers, seen: seen.sort() };
  )JS");
  // alert gives undefined, which becomes null in JSON. It appears in the log as the command
  // "message".
  EXPECT_EQ(got, Json({{"answers", {false, nullptr}},
                       {"seen",
                        {"[nupi] no dialog: Command plugin:dialog|confirm not allowed by ACL",
                         "[nupi] no dialog: Command plugin:dialog|message not allowed by ACL"}}}));
  // Called directly, past the page's alert and confirm, the commands meet the same refusal.
  for (const char* cmd : {"ask", "confirm", "message", "open", "save"})
    EXPECT_EQ(p_.invoke(std::string("plugin:dialog|") + cmd, {{"message", "x"}}),
              Json({{"err", std::string("Command plugin:dialog|") + cmd + " not allowed by ACL"}}));
  EXPECT_EQ(windows(), before);
}

// Replaces an existing file, then cancels a second save, and checks content, mode and leftovers.
TEST_F(Files, SaveATextReplacingAFileOrCancel) {
  const fs::path file = dir_.path / "notes.txt";
  // The old text is longer on purpose: writing over it without cutting it off would leave a tail
  // that the comparison with "new\n" catches.
  std::ofstream(file) << "the old text, longer than the new one";
  // Mode 0640 differs from the common default 0644, so a replacement made with default permissions
  // would be noticed.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // A name from outside is only a suggestion of a bare name.
  // The dialog asks before it replaces: "_Replace".
  const Json saved = ask("save_text", {{"name", "../../notes.txt"}, {"text", "new\n"}},
                         typed_path(file) + " && sleep 1 && xdotool key alt+r");
  ASSERT_EQ(saved, Json({{"ok", true}})) << saved.dump();
  EXPECT_EQ(slurp(file), "new\n");
  // The mask keeps the nine permission bits; owner read and write with group read is 0640 again.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Cancelling a save answers false under ok, where a cancelled pick answers null.
  const Json cancelled = ask("save_text", {{"name", "other.txt"}, {"text", "never"}}, "xdotool key Escape");
  EXPECT_EQ(cancelled, Json({{"ok", false}}));
  EXPECT_FALSE(fs::exists(dir_.path / "other.txt"));
  EXPECT_EQ(slurp(file), "new\n");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // Each comparison adds 0 or 1. With notes.txt alone the sum is 1; a leftover whose name starts
  // with "notes" would make it 2.
  for (const auto& e : fs::directory_iterator(dir_.path)) entries += e.path().filename().string().starts_with("notes");
  EXPECT_EQ(entries, 1u);
}

TEST_F(Files, SaveADictationsAudioOrRefuseWithoutADialog) {
  // Matches the XDG_DATA_HOME given in SetUp. The program is already running when these files are
  // written, so it has to find them without a restart.
  const fs::path home = dir_.path / "data" / "io.nupi.desktop";
  fs::create_directories(home / "dictations");
  // The length is given because the text holds a zero byte: 4 letters, the zero, the 2 and 11 more
  // characters make 17. Without it the string would end after "OggS".
  const std::string ogg("OggS\0\x02 kept audio", 17);
  std::ofstream(home / "dictations" / "18bcfe5a7b1-d1.ogg", std::ios::binary) << ogg;
  // Two dictations, one line each: d1 names its audio file, d2 has text and no audio.
  std::ofstream(home / "dictations.jsonl", std::ios::binary | std::ios::app)
      << R"({"id":"18bcfe5a7b1-d1","at":"2023-11-14T22:13:20.123Z","audio":"dictations/18bcfe5a7b1-d1.ogg","ms":1000})" "\n"
         R"({"id":"18bcfe5a7b1-d2","at":"2023-11-14T22:14:20.123Z","heard":"nothing kept"})" "\n";
  // A bad id or a dictation without audio answers at once: no dialog opens.
  const auto before = windows();
  // The two refusals have different texts, so a malformed id is told apart from a known dictation
  // without audio.
  EXPECT_EQ(p_.invoke("dictation_save_audio", {{"id", "../x"}, {"name", "a.ogg"}}).value("err", ""),
            "not a dictation id");
  EXPECT_EQ(p_.invoke("dictation_save_audio", {{"id", "18bcfe5a7b1-d2"}, {"name", "a.ogg"}}).value("err", ""),
            "this dictation has no kept audio");
  EXPECT_EQ(windows(), before);

  const fs::path file = dir_.path / "Dictation.ogg";
  // The target does not exist yet, so no question about replacing follows and the path with Return
  // is enough. The typed path decides where the file goes, not the suggested name.
  const Json saved = ask("dictation_save_audio", {{"id", "18bcfe5a7b1-d1"}, {"name", "../Dictation.ogg"}},
                         typed_path(file));
  ASSERT_EQ(saved, Json({{"ok", true}})) << saved.dump();
  // Compares the full 17 bytes, zero byte included, so a copy handled as plain C text would fail.
  EXPECT_EQ(slurp(file), ogg);
  const Json cancelled =
      ask("dictation_save_audio", {{"id", "18bcfe5a7b1-d1"}, {"name", "Other.ogg"}}, "xdotool key Escape");
  EXPECT_EQ(cancelled, Json({{"ok", false}}));
  EXPECT_FALSE(fs::exists(dir_.path / "Other.ogg"));
}

}  // namespace
