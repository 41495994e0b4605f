// The notes service commands as the pages reach them: through the real
// dispatcher, its argument decoding and the notes wiring, with tasks on
// their own threads as the program runs them. Built twice: without the fake
// notes service (argument and refusal texts) and with it (one success of
// each command).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "fake.hpp"
#include "notes_bodies.hpp"

namespace {

using nupi::Answer;
using nupi::Json;
namespace fs = std::filesystem;
using testing_fake::closed_port;
using testing_fake::Events;
using testing_fake::TempDir;
using testing_fake::write_file;

// Tasks and blocking work each on a plain thread; all joined when it goes.
class Threads {
 public:
  // The thread starts inside emplace_back. The lock covers the list because run may be called from
  // several threads at once, a running task among them.
  void run(std::function<void()> task) {
    std::lock_guard l(m_);
    list_.emplace_back(std::move(task));
  }
  // The threads are moved to a local list and joined when that list is destroyed at the end of the
  // body. Joining with the mutex held would deadlock with a task that is itself waiting in run.
  ~Threads() {
    std::vector<std::jthread> done;
    {
      // The inner block ends the lock before the joins begin.
      std::lock_guard l(m_);
      done.swap(list_);
    }
  }

 private:
  std::mutex m_;
  std::vector<std::jthread> list_;
};

// One id is lower case and the other upper case, and upload_attachment takes both. The service
// lists the attachment under the same spelling that was sent.
constexpr const char* RID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* AID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// Member order matters here, since members are destroyed in reverse. The bodies use dir, events
// and diag, so those stand before notes, and threads stands after notes so that its tasks are
// joined while the bodies still exist.
class NotesDispatch : public ::testing::Test {
 protected:
  TempDir dir;
  Events events;
  std::vector<std::string> diag;
  std::mutex diag_m;
  // Builds a new context for a call instead of sharing one. It captures this and points back into
  // the fixture, so the fixture must outlive the tasks that use the context.
  nupi::NotesBodies notes{[this](const nupi::Call&) {
    mobile::Context ctx;
    ctx.emit = events.sink();
    ctx.allowed.roots = {dir.path};
    // No path counts as chosen by the user, which leaves the temporary folder as the only allowed
    // place. The tests that expect "lies outside the folders" depend on this.
    ctx.allowed.chosen = [](const fs::path&) { return false; };
    ctx.diag = [this](std::string_view l) {
      // Lines can arrive from task threads, so adding to the list needs the lock.
      std::lock_guard g(diag_m);
      diag.emplace_back(l);
    };
    return ctx;
  }};
  Threads threads;  // joined before the bodies go
  // Built by a member initializer, so it is ready before the test body runs. It needs notes and
  // threads, which are declared above it.
  std::unique_ptr<nupi::Dispatcher> d = [this] {
    auto spawn = [this](std::function<void()> t) { threads.run(std::move(t)); };
    // The same spawn function is handed over twice, so tasks and blocking work both end up as
    // plain threads in one list. Only the notes service is filled in.
    auto out = std::make_unique<nupi::Dispatcher>(nupi::svc::Services{.notes = &notes}, spawn, spawn);
    out->block_on(nupi::commands::Owner::Notes);
    return out;
  }();

  // The answer of one invocation, as the page would get it.
  std::expected<Json, std::string> call(const std::string& name, nupi::Input payload) {
    // The promise is shared with the responder, so an answer that comes after the 60 s wait has
    // ended still finds a live object to write to.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto got = answered->get_future();
    nupi::Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    inv.window = "main";
    // A promise takes one value; a second answer to the same invocation would throw
    // std::future_error here.
    inv.respond = [answered](Answer a) { answered->set_value(std::move(a)); };
    // A false return means no command took the name. It is reported at once, since waiting for an
    // answer would only run into the time limit.
    if (!d->dispatch(std::move(inv))) return std::unexpected("not recognised");
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected("no answer within 60 s");
    // Three outcomes become two: JSON is the success value, while an error text and a bytes answer
    // both come back as errors. A test that expects JSON therefore fails with a readable text.
    auto a = got.get();
    if (!a) return std::unexpected(a.error());
    if (auto* j = std::get_if<Json>(&*a)) return *j;
    return std::unexpected("answered bytes");
  }

  std::string inside(const std::string& name) { return (dir.path / name).string(); }
};

#if !NUPI_NOTES_DISPATCH_NET

// Composes the text for a refused argument. For example, push_live, req and "missing field `path`"
// give "invalid args `req` for command `push_live`: missing field `path`".
std::string args(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(message);
}

// Request records that read; each case changes one thing. The server is a
// loopback port nobody listens on, so a check that lets a request through
// still reaches nothing.
struct Bases {
  std::string api;
  Json upload, live, attach;
};

// The upload and live records point at a missing file, so a request that passes the earlier checks
// stops at opening it. The attachment record points at a real file, because some of its refusals
// are expected with a readable file in place.
Bases bases(const std::string& file, const std::string& missing) {
  Bases b;
  b.api = "http://127.0.0.1:" + std::to_string(closed_port());
  b.upload = {{"apiBase", b.api}, {"token", "t"},        {"recordingId", "rec-1"}, {"path", missing},
              {"interruptions", 0}, {"client", "desktop"}};
  b.live = {{"apiBase", b.api}, {"token", "t"}, {"recordingId", "rec-1"}, {"path", missing}};
  // Optional members such as atSec are left out here; the cases add them through with().
  b.attach = {{"apiBase", b.api}, {"token", "t"},   {"recordingId", RID}, {"attachmentId", AID}, {"path", file},
              {"name", "n.png"},  {"mime", "image/png"}, {"origin", "paste"}};
  return b;
}

// Takes the record by value, so the base stays unchanged for the next case. A key that is not
// there yet is added, which is how singleFile, lang and atSec get in.
Json with(Json j, const std::string& key, Json v) {
  j[key] = std::move(v);
  return j;
}
// Also works on a copy. Removing one key from a complete record makes the missing field text name
// exactly that key.
Json without(Json j, const std::string& key) {
  j.erase(key);
  return j;
}

// The payload is the dispatcher's own input type, so a case can carry raw bytes as well as JSON.
// The error is the whole expected text, not a part of it.
struct Case {
  std::string command;
  nupi::Input payload;
  std::string error;
};

// For the commands that take a record, the cases run from the outer layer inwards: a missing req,
// a req of the wrong type, a missing or mistyped field, then the path, address and token checks.
// Each case breaks one thing, so the text shows which check answered.
TEST_F(NotesDispatch, ArgumentsAndRefusalsAnswerTheirTexts) {
  const std::string file = inside("shot.png");
  write_file(file, "png bytes");
  // This file is never created. It lies inside the allowed folder, so the path check lets it
  // through.
  const std::string missing = inside("rec-1.ogg");
  auto b = bases(file, missing);
  // A second temporary folder that is not among the allowed roots. The file in it really exists,
  // so a refusal cannot come from a missing file, and its survival can be checked at the end.
  TempDir other;
  const std::string outside = (other.path / "rec-9.ogg").string();
  write_file(outside, "keep me");
  // Begins with the allowed folder but climbs out through ".." into the other one. A plain
  // comparison of the beginning of the path would accept it, so the path has to be resolved first.
  const std::string climbing = (dir.path / ".." / other.path.filename() / "rec-9.ogg").string();

  // Two different texts: this one answers plain http to another host, the next one answers a
  // scheme such as ftp.
  const std::string no_https = "the server address must begin with https: (plain http: is only allowed to this computer)";
  const std::string plain = "the server address must begin with https:";
  const std::string line_break = "the account token holds a line break";
  // Placed in a header as it stands, this token would end the authorization line and start a
  // header of its own.
  const std::string crlf_token = "t\r\nx-other: 1";
  // 0.0.0.0 reaches this machine only, should the check ever let it pass.
  const std::string far = "http://0.0.0.0:" + std::to_string(closed_port());
  const std::string far_behind_user = "http://127.0.0.1:1@0.0.0.0:" + std::to_string(closed_port()) + "/";

  // The number cases sit at the edges of the types. 2.0 is a floating point value and no i64,
  // 10000000000000000000 is above the i64 maximum of 9223372036854775807, and 4294967296 is one
  // more than a u32 holds.
  std::vector<Case> cases{
      // upload_recording
      {"upload_recording", Json::object(),
       args("upload_recording", "req", "command upload_recording missing required key req")},
      {"upload_recording", Json{{"request", b.upload}},
       args("upload_recording", "req", "command upload_recording missing required key req")},
      {"upload_recording", nupi::Bytes{1, 2, 3},
       args("upload_recording", "req",
            "command upload_recording expected a value for key req but the IPC call used a bytes payload")},
      {"upload_recording", Json{{"req", "text"}},
       args("upload_recording", "req", "invalid type: string \"text\", expected struct UploadRequest")},
      {"upload_recording", Json{{"req", nullptr}},
       args("upload_recording", "req", "invalid type: null, expected struct UploadRequest")},
      {"upload_recording", Json{{"req", Json::array({1, 2})}},
       args("upload_recording", "req", "invalid type: sequence, expected struct UploadRequest")},
      {"upload_recording", Json{{"req", without(b.upload, "client")}},
       args("upload_recording", "req", "missing field `client`")},
      {"upload_recording", Json{{"req", without(b.upload, "interruptions")}},
       args("upload_recording", "req", "missing field `interruptions`")},
      {"upload_recording", Json{{"req", with(b.upload, "interruptions", 2.0)}},
       args("upload_recording", "req", "invalid type: floating point `2.0`, expected i64")},
      {"upload_recording", Json{{"req", with(b.upload, "interruptions", 10000000000000000000ull)}},
       args("upload_recording", "req", "invalid value: integer `10000000000000000000`, expected i64")},
      {"upload_recording", Json{{"req", with(b.upload, "apiBase", 5)}},
       args("upload_recording", "req", "invalid type: integer `5`, expected a string")},
      {"upload_recording", Json{{"req", with(b.upload, "singleFile", "yes")}},
       args("upload_recording", "req", "invalid type: string \"yes\", expected a boolean")},
      {"upload_recording", Json{{"req", with(b.upload, "durationSec", "12")}},
       args("upload_recording", "req", "invalid type: string \"12\", expected f64")},
      {"upload_recording", Json{{"req", with(b.upload, "path", outside)}},
       outside + " lies outside the folders of this app"},
      {"upload_recording", Json{{"req", with(b.upload, "path", climbing)}},
       climbing + " lies outside the folders of this app"},
      {"upload_recording", Json{{"req", with(b.upload, "apiBase", far)}}, no_https},
      {"upload_recording", Json{{"req", with(b.upload, "apiBase", far_behind_user)}}, no_https},
      {"upload_recording", Json{{"req", with(b.upload, "apiBase", "ftp://127.0.0.1/")}}, plain},
      {"upload_recording", Json{{"req", with(b.upload, "token", crlf_token)}}, line_break},
      {"upload_recording", Json{{"req", with(b.upload, "token", "t\n")}}, line_break},
      {"upload_recording", Json{{"req", with(b.upload, "lang", "de\r")}}, "the language holds a line break"},
      // The checks passed: the missing file is the first thing that fails.
      {"upload_recording", Json{{"req", b.upload}, {"app", 1}},
       "no audio at " + missing + ": No such file or directory"},

      // push_live
      {"push_live", Json::object(), args("push_live", "req", "command push_live missing required key req")},
      {"push_live", Json{{"req", 5}}, args("push_live", "req", "invalid type: integer `5`, expected struct LiveRequest")},
      {"push_live", Json{{"req", without(b.live, "path")}}, args("push_live", "req", "missing field `path`")},
      {"push_live", Json{{"req", with(b.live, "lang", 5)}},
       args("push_live", "req", "invalid type: integer `5`, expected a string")},
      {"push_live", Json{{"req", with(b.live, "path", outside)}}, outside + " lies outside the folders of this app"},
      {"push_live", Json{{"req", with(b.live, "apiBase", far)}}, no_https},
      {"push_live", Json{{"req", with(b.live, "token", crlf_token)}}, line_break},

      // abandon_live
      {"abandon_live", Json::object(), args("abandon_live", "req", "command abandon_live missing required key req")},
      {"abandon_live", Json{{"req", Json::array()}},
       args("abandon_live", "req", "invalid type: sequence, expected struct LiveRequest")},
      {"abandon_live", Json{{"req", without(b.live, "token")}}, args("abandon_live", "req", "missing field `token`")},
      {"abandon_live", Json{{"req", with(b.live, "recordingId", nullptr)}},
       args("abandon_live", "req", "invalid type: null, expected a string")},
      {"abandon_live", Json{{"req", with(b.live, "apiBase", far)}}, no_https},
      {"abandon_live", Json{{"req", with(b.live, "token", crlf_token)}}, line_break},

      // upload_attachment
      {"upload_attachment", Json::object(),
       args("upload_attachment", "req", "command upload_attachment missing required key req")},
      {"upload_attachment", Json{{"req", true}},
       args("upload_attachment", "req", "invalid type: boolean `true`, expected struct AttachRequest")},
      {"upload_attachment", Json{{"req", without(b.attach, "origin")}},
       args("upload_attachment", "req", "missing field `origin`")},
      {"upload_attachment", Json{{"req", with(b.attach, "mime", nullptr)}},
       args("upload_attachment", "req", "invalid type: null, expected a string")},
      {"upload_attachment", Json{{"req", with(b.attach, "atSec", -1)}},
       args("upload_attachment", "req", "invalid value: integer `-1`, expected u32")},
      {"upload_attachment", Json{{"req", with(b.attach, "atSec", 4294967296ull)}},
       args("upload_attachment", "req", "invalid value: integer `4294967296`, expected u32")},
      {"upload_attachment", Json{{"req", with(b.attach, "atSec", 1.5)}},
       args("upload_attachment", "req", "invalid type: floating point `1.5`, expected u32")},
      {"upload_attachment", Json{{"req", with(b.attach, "path", outside)}},
       outside + " lies outside the folders of this app"},
      {"upload_attachment", Json{{"req", with(b.attach, "path", missing)}}, "cannot read " + missing},
      {"upload_attachment", Json{{"req", with(b.attach, "apiBase", far)}}, no_https},
      {"upload_attachment", Json{{"req", with(b.attach, "attachmentId", "not-an-id")}},
       "that is not an id нупи minted"},
      {"upload_attachment", Json{{"req", with(b.attach, "token", crlf_token)}},
       "attachment upload failed: could not be built: the header authorization holds a line break"},

      // discard_local
      {"discard_local", Json::object(), args("discard_local", "path", "command discard_local missing required key path")},
      {"discard_local", Json{{"path", 5}}, args("discard_local", "path", "invalid type: integer `5`, expected a string")},
      {"discard_local", Json{{"path", Json::object()}},
       args("discard_local", "path", "invalid type: map, expected a string")},
      {"discard_local", Json{{"path", outside}}, outside + " lies outside the folders of this app"},
      {"discard_local", Json{{"path", climbing}}, climbing + " lies outside the folders of this app"},
  };
  for (const auto& c : cases) {
    // The trace names the command and payload of a failing row. A bytes payload has no JSON to
    // print, so it shows only as "bytes".
    SCOPED_TRACE(c.command + " " + (std::holds_alternative<Json>(c.payload) ? std::get<Json>(c.payload).dump() : "bytes"));
    auto r = call(c.command, c.payload);
    // Stops the test if a command unexpectedly succeeds, because reading error() from a result
    // that holds a value is undefined.
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // Refusals touch nothing: the outside file is still there, no event went out.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(events.list.empty());
  // The second line of the broken token must not turn up in the diagnostics either.
  for (const auto& line : diag) EXPECT_EQ(line.find("x-other"), std::string::npos) << line;
}

// A page's JSON.stringify never repeats a key, and the shell's reader keeps
// the last one; the value that is checked must be the one that is used.
TEST_F(NotesDispatch, RepeatedKeyCannotSlipPastTheChecks) {
  const std::string missing = inside("rec-1.ogg");
  const std::string api = "http://127.0.0.1:" + std::to_string(closed_port());
  // Writes the JSON by hand, since a Json object cannot hold the same key twice. The arguments are
  // JSON source, quotes included, so "5" without inner quotes becomes a number.
  auto text = [&](const std::string& first, const std::string& second) {
    return R"({"req":{"apiBase":")" + api + R"(","token":)" + first + R"(,"token":)" + second +
           R"(,"recordingId":"rec-1","path":")" + missing + R"(","interruptions":0,"client":"c"}})";
  };
  // The last token decides in each row. A bad one after a good one is refused, a good one after a
  // bad one gets as far as the missing file, and a number after a string fails in decoding.
  struct Row {
    std::string first, second, error;
  } rows[] = {
      {R"("ok")", R"("bad\r\nx: 1")", "the account token holds a line break"},
      {R"("bad\r\nx: 1")", R"("ok")", "no audio at " + missing + ": No such file or directory"},
      {R"("ok")", "5", "invalid args `req` for command `upload_recording`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(text(row.first, row.second));
    // Read as the shell reads an invocation.
    auto payload = Json::parse(text(row.first, row.second), nullptr, false);
    // Parsing was told not to throw, so broken text would give a discarded value, which is no
    // object and is caught here.
    ASSERT_TRUE(payload.is_object());
    auto r = call("upload_recording", payload);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), row.error);
  }
}

#else  // the fake notes service

// Each test gets its own fake service with only the notes routes, so its recorded state starts
// empty. It is built after the base fixture's members and destroyed before them.
class NotesDispatchNet : public NotesDispatch {
 protected:
  testing_fake::Fake fake{{"--routes", "notes"}};
};

// The steps build on each other: abandon_live removes what push_live stored, and discard_local
// deletes the recording that upload_recording has sent, so it must come after the checksum of that
// file is taken.
TEST_F(NotesDispatchNet, EachCommandSucceedsAgainstTheService) {
  // The three files differ in size, 5000, 6000 and 300 bytes, so a mixed-up file would show in the
  // recorded numbers or checksums.
  const std::string rec = inside("rec-1.ogg");
  write_file(rec, testing_fake::pattern(5000));
  const std::string live = inside("rec-2.ogg");
  write_file(live, testing_fake::pattern(6000, 2));
  const std::string shot = inside("shot one.png");
  write_file(shot, testing_fake::pattern(300, 3));
  // The trailing slash is deliberate input: an address written this way must still lead to the
  // right routes.
  const std::string base = fake.base() + "/";

  // Members no command reads, in the payload and in the record, are ignored.
  auto up = call("upload_recording",
                 Json{{"app", "x"},
                      {"req",
                       {{"apiBase", base}, {"token", testing_fake::NOTES_TOKEN}, {"recordingId", "rec-1"}, {"path", rec},
                        {"interruptions", -1}, {"client", "desktop linux"}, {"mime", "audio/ogg"},
                        {"singleFile", true}, {"unknown", {1, 2}}}}});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->dump(), R"({"bytes":5000,"status":"uploaded"})");
  auto objects = fake.state()["objects"];
  // Asserted first, so that a failed upload prints the stored objects and the lookups below do not
  // run on a missing entry.
  ASSERT_TRUE(objects.contains("rec-1/0")) << objects.dump();
  EXPECT_EQ(objects["rec-1/0"]["size"], 5000);
  EXPECT_EQ(objects["rec-1/0"]["sha256"], testing_fake::sha256_file(rec));
  // The count is signed, so -1 goes through unchanged, and the space in the client name is sent as
  // %20, not as a plus sign.
  EXPECT_EQ(objects["rec-1/0"]["query"], "interruptions=-1&client=desktop%20linux");

  // A null lang is accepted as no language, unlike a null in a required field such as recordingId.
  // The same record serves abandon_live below.
  Json live_req{{"apiBase", base}, {"token", testing_fake::NOTES_TOKEN}, {"recordingId", "rec-2"}, {"path", live}, {"lang", nullptr}};
  auto pushed = call("push_live", Json{{"req", live_req}});
  ASSERT_TRUE(pushed) << pushed.error();
  // Comparing the printed text fixes the order of the members as well as their values. All 6000
  // bytes went out in one piece, starting from nothing held before.
  EXPECT_EQ(pushed->dump(), R"({"sent":1,"held":6000,"before":0,"reach":6000,"failed":null})");
  EXPECT_EQ(fake.state()["chunks"].dump(), R"({"rec-2":{"0":{"1":6000}}})");

  auto dropped = call("abandon_live", Json{{"req", live_req}});
  ASSERT_TRUE(dropped) << dropped.error();
  // A command with nothing to report answers JSON null, which is still a success and not an error.
  EXPECT_TRUE(dropped->is_null());
  EXPECT_EQ(fake.state()["chunks"].dump(), "{}");

  // atSec is 0 on purpose: zero is a real position and must be sent as a header, not dropped as if
  // it were absent.
  auto attached = call("upload_attachment",
                       Json{{"req",
                             {{"apiBase", base}, {"token", testing_fake::NOTES_TOKEN}, {"recordingId", RID}, {"attachmentId", AID},
                              {"path", shot}, {"name", "shot one.png"}, {"mime", "image/png"}, {"atSec", 0},
                              {"origin", "paste"}}}});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->dump(), R"({"status":201})");
  auto att = fake.state()["attachments"][std::string(RID) + "/" + AID];
  EXPECT_EQ(att["sha256"], testing_fake::sha256_file(shot));
  // Collects the headers as pairs with lower-case names, so the lookups below need only one
  // spelling. The values keep their case.
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& h : att["headers"]) {
    // Header names are compared without regard to case.
    std::string name = h[0];
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    seen.emplace_back(name, h[1]);
  }
  auto has = [&](const std::string& k, const std::string& v) {
    return std::find(seen.begin(), seen.end(), std::pair{k, v}) != seen.end();
  };
  EXPECT_TRUE(has("x-nupi-name", "shot%20one.png")) << att.dump();
  EXPECT_TRUE(has("x-nupi-at-sec", "0")) << att.dump();
  EXPECT_TRUE(has("authorization", std::string("Bearer ") + testing_fake::NOTES_TOKEN)) << att.dump();

  // This command takes the path directly, without a req record around it.
  auto gone = call("discard_local", Json{{"path", rec}});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->is_null());
  EXPECT_FALSE(fs::exists(rec));
  // Already gone counts as deleted.
  auto again = call("discard_local", Json{{"path", rec}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->is_null());
}

#endif

}  // namespace
