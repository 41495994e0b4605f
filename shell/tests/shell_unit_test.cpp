/*
 * Tests the shell's page table, path resolver, folder rules, responder, runtime and builder
 * without opening a window. Page sets are compressed in memory by Table and handed to the resolver
 * as an AssetTable, while the compiled table is compared with the page build on disk. Folder tests
 * pass in their own environment lookup, so the process environment stays as it is. Runtime tests
 * line up threads with latches, so a broken pool often shows as a hang and not as a failed check.
 * The last test does change the display variables for the whole process, so anything run after it
 * in that process has no display.
 */
#include <brotli/encode.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/folders.hpp"
#include "shell/runtime.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

shell::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A page set built in the test, compressed as the build does it.
class Table {
 public:
  // Compresses into a buffer of the library's worst-case size, then cuts it to what was written.
  // The uncompressed length is stored beside it because decoding is checked against it.
  void add(std::string path, shell::Bytes plain) {
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t size = packed.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                                      &size, packed.data()));
    packed.resize(size);
    store_.push_back({std::move(path), std::move(packed), plain.size()});
  }
  // Stores the stream untouched, so a test can enter data that does not decode or a size that does
  // not match.
  void add_raw(std::string path, shell::Bytes brotli, std::size_t plain_size) {
    store_.push_back({std::move(path), std::move(brotli), plain_size});
  }
  // Rebuilds entries_ from store_, so calling it again does not double the entries. Keep the Table
  // alive and unchanged while the result is in use, since the result is built on entries_.
  shell::AssetTable table() {
    entries_.clear();
    for (const auto& s : store_) entries_.push_back({s.path, s.brotli, s.plain});
    return shell::AssetTable(entries_);
  }

 private:
  struct Stored {
    std::string path;
    shell::Bytes brotli;
    std::size_t plain;
  };
  std::vector<Stored> store_;
  std::vector<shell::AssetEntry> entries_;
};

// Just the leading signature bytes, not real pictures. That is enough for the resolver to tell the
// type from content.
const shell::Bytes kWebp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
const shell::Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    t.add("/index.html", bytes_of("<!doctype html><title>main</title>"));
    t.add("/pill.html", bytes_of("<!doctype html><title>pill</title>"));
    t.add("/docs/index.html", bytes_of("docs"));
    t.add("/assets/main-CMnlxFoE.js", bytes_of("export {};"));
    t.add("/assets/main-Bh3FBC-f.css", bytes_of("body{}"));
    t.add("/assets/desk-Dd35kLEB.webp", kWebp);
    t.add("/assets/odd.bin", kWebp);        // identified by its bytes alone
    t.add("/assets/mislabelled.webp", kJpeg);  // bytes win over the extension
    t.add("/assets/icon.svg", bytes_of("<svg/>"));
    // The opposite of odd.bin: the bytes match no image signature, so the extension has to decide.
    t.add("/assets/icon.png", bytes_of("not really a png"));
    t.add("/assets/font.woff2", bytes_of("x"));
    t.add("/assets/data.json", bytes_of("{}"));
    t.add("/assets/mod.wasm", bytes_of("x"));
    t.add("/assets/lib.mjs", bytes_of("x"));
    t.add("/assets/noext", bytes_of("plain"));
    // Stored as raw UTF-8, so a request reaches it only after percent-decoding.
    t.add("/caf\xC3\xA9.html", bytes_of("cafe"));
    table = t.table();
  }
  // Declared before table so that it is destroyed after it, as table is built on its entries.
  Table t;
  shell::AssetTable table;
};

TEST_F(Resolver, ResolvesPathsAsThePageSchemeDoes) {
  struct Case {
    std::string request, entry, type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/pill", "/pill.html", "text/html"},
      {"/pill/", "/pill.html", "text/html"},           // one trailing slash goes
      {"pill.html", "/pill.html", "text/html"},
      {"pill%2Ehtml", "/pill.html", "text/html"},       // encoded dot
      {"/pill%2ehtml", "/pill.html", "text/html"},
      {"/%70ill", "/pill.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},       // folder index
      {"/docs/", "/docs/index.html", "text/html"},
      {"/nothing", "/index.html", "text/html"},         // unknown paths, any folder
      {"/deep/er/nothing", "/index.html", "text/html"},
      {"/assets/gone-12345678.js", "/index.html", "text/html"},
      {"/pill//", "/index.html", "text/html"},          // only one slash is removed
      {"/caf%C3%A9.html", "/caf\xC3\xA9.html", "text/html"},
      {"/assets/main-CMnlxFoE.js", "/assets/main-CMnlxFoE.js", "text/javascript"},
      {"/assets/main-Bh3FBC-f.css", "/assets/main-Bh3FBC-f.css", "text/css"},
      {"/assets/desk-Dd35kLEB.webp", "/assets/desk-Dd35kLEB.webp", "image/webp"},
      {"/assets/odd.bin", "/assets/odd.bin", "image/webp"},
      {"/assets/mislabelled.webp", "/assets/mislabelled.webp", "image/jpeg"},
      {"/assets/icon.svg", "/assets/icon.svg", "image/svg+xml"},
      {"/assets/icon.png", "/assets/icon.png", "image/png"},
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"/assets/data.json", "/assets/data.json", "application/json"},
      {"/assets/mod.wasm", "/assets/mod.wasm", "application/wasm"},
      {"/assets/lib.mjs", "/assets/lib.mjs", "text/javascript"},
      {"/assets/noext", "/assets/noext", "text/html"},  // nothing decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("request \"" + c.request + "\"");
    auto r = shell::resolve(table, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, c.entry);
    EXPECT_EQ(r->content_type, c.type);
    // Compares with the decoded entry, so the right path with the wrong body still fails.
    EXPECT_EQ(r->body, *table.get(c.entry));
  }
}

// /index.html is present on purpose: an entry that exists but cannot be decoded must give no
// answer and must not fall back to the main page.
TEST_F(Resolver, CorruptEntryIsNotAnsweredWithGarbage) {
  Table bad;
  bad.add("/index.html", bytes_of("main"));
  bad.add_raw("/broken.js", {0x1b, 0xff, 0xff, 0xff, 0x00}, 10);
  bad.add("/short.js", bytes_of("12345"));
  auto entries = bad.table();
  EXPECT_FALSE(shell::resolve(entries, "/broken.js"));
  EXPECT_FALSE(entries.get("/broken.js"));
  // A stream that decodes to another size than recorded is refused too.
  const auto* e = entries.find("/short.js");
  ASSERT_NE(e, nullptr);
  // "12345" is 5 bytes long, so an expected size of 4 or 6 is refused and only 5 is accepted.
  EXPECT_FALSE(shell::brotli_decode(e->brotli, 4));
  EXPECT_FALSE(shell::brotli_decode(e->brotli, 6));
  EXPECT_TRUE(shell::brotli_decode(e->brotli, 5));
}

// /index.html is also the fallback, so without it an unknown path gets no answer while direct
// matches still work.
TEST_F(Resolver, WithoutIndexNothingAnswers) {
  Table none;
  none.add("/pill.html", bytes_of("pill"));
  auto entries = none.table();
  EXPECT_FALSE(shell::resolve(entries, "/missing"));
  EXPECT_TRUE(shell::resolve(entries, "/pill"));
}

TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacter) {
  // U+FFFD in UTF-8. One stands for each longest broken piece, not for each byte: F0 9F 98 is a
  // valid start cut short and gives one, while in ED A0 80 no byte can continue the one before and
  // each gives its own. In C3 28 only C3 is replaced, as 28 is a valid "(".
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"%2E", "."},
      {"%e2%82%ac", "\xE2\x82\xAC"},  // €
      {"%FF", R},
      {"a%C3", "a" + R},              // cut short
      {"%C3%28", R + "("},
      {"%C0%AF", R + R},              // overlong form
      {"%ED%A0%80", R + R + R},       // surrogate
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%F0%9F%98", R},               // one maximal part, one replacement
      {"%zz", "%zz"},                 // not an escape: kept
      {"%2", "%2"},
      {"100%", "100%"},
      {"%00", std::string(1, '\0')},
      {"raw\xFFtext", "raw" + R + "text"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shell::percent_decode(in), out);
  }
}

// The table compiled into the program holds exactly the page build's files.
TEST(CompiledAssets, EveryEntryIsTheBuiltFile) {
  fs::path dist = NUPI_WEB_DIST_DIR;
  // Stops here if the page build has not been run; iterating over a missing folder would throw.
  ASSERT_TRUE(fs::is_directory(dist)) << dist;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());

  const auto& table = shell::compiled_assets();
  std::set<std::string> compiled;
  for (const auto& e : table.entries()) {
    compiled.insert(std::string(e.path));
    // The leading slash has to go: joining dist with an absolute path would drop dist and open a
    // file at the root.
    std::ifstream in(dist / std::string(e.path.substr(1)), std::ios::binary);
    shell::Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto plain = shell::brotli_decode(e.brotli, e.plain_size);
    ASSERT_TRUE(plain) << e.path;
    EXPECT_EQ(*plain, file) << e.path;
    // Data that does not compress can grow slightly, hence the allowance of 16 bytes.
    EXPECT_LT(e.brotli.size(), e.plain_size + 16) << e.path;
  }
  // The loop above only sees files that are in the table; comparing the sets also catches files
  // that were left out and entries whose file is gone.
  EXPECT_EQ(compiled, on_disk);
  for (const char* page : {"/index.html", "/pill.html", "/pill-guide.html", "/captions.html", "/card.html", "/helper.html"})
    EXPECT_TRUE(compiled.contains(page)) << page;
  auto index = shell::resolve(table, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->content_type, "text/html");
}

// Each row gives the environment and the three base folders expected from it. The identifier is
// added to each base, application and local data share a folder, and logs go below it: with only
// HOME set, the log folder is /home/ana/.local/share, then the identifier, then logs.
TEST(Folders, FollowTheXdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data, config, cache;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ana"}}, "/home/ana/.local/share", "/home/ana/.config", "/home/ana/.cache"},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}},
       "/d", "/c", "/k"},
      // Relative or empty values do not count.
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}},
       "/home/ana/.local/share", "/home/ana/.config", "/home/ana/.cache"},
      // No home needed when every variable is set.
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}}, "/d", "/c", "/k"},
  };
  for (const auto& c : cases) {
    // Returns nothing for an unset variable but an empty string for one set to empty, so the rows
    // can test both.
    auto env = [&](const char* k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto f = shell::folders_for(shell::APP_IDENTIFIER, env);
    ASSERT_TRUE(f) << f.error();
    const std::string id(shell::APP_IDENTIFIER);
    EXPECT_EQ(f->app_data, fs::path(c.data) / id);
    EXPECT_EQ(f->local_data, fs::path(c.data) / id);
    EXPECT_EQ(f->config, fs::path(c.config) / id);
    EXPECT_EQ(f->cache, fs::path(c.cache) / id);
    EXPECT_EQ(f->log, fs::path(c.data) / id / "logs");
  }
}

TEST(Folders, RefuseWhatCannotBeAFolder) {
  auto no_home = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(shell::folders_for(shell::APP_IDENTIFIER, no_home));
  // A relative home would make the folders depend on the working directory, so it counts as no
  // home at all.
  auto relative_home = [](const char* k) -> std::optional<std::string> {
    return std::string_view(k) == "HOME" ? std::optional<std::string>("home") : std::nullopt;
  };
  EXPECT_FALSE(shell::folders_for(shell::APP_IDENTIFIER, relative_home));
  auto home = [](const char* k) -> std::optional<std::string> {
    return std::string_view(k) == "HOME" ? std::optional<std::string>("/h") : std::nullopt;
  };
  // HOME is valid here, so only the identifier can cause the refusal. Each of these would name the
  // base folder itself, leave it, or span more than one level.
  for (const char* id : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(shell::folders_for(id, home)) << id;
}

TEST(Responder, AnswersOnceFromAnyThread) {
  std::atomic<int> answers{0};
  std::string got;
  {
    // Eight threads race on copies of one responder. The plain string got needs no lock because
    // only the winner's callback may write it. The thread vector is declared after r, so its
    // threads are joined first and both results are final when the scope ends.
    shell::Responder r([&](shell::Answer a) {
      ++answers;
      got = a ? std::get<shell::Json>(*a).dump() : a.error();
    });
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([r, i] { r.ok(i); });
  }
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(got.empty());
}

TEST(Responder, DroppedUnansweredTellsThePage) {
  std::optional<shell::Answer> got;
  { shell::Responder r([&](shell::Answer a) { got = std::move(a); }); }
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "no answer");

  // Neither the later ok nor the drop may replace the first answer; either would overwrite got.
  got.reset();
  {
    shell::Responder r([&](shell::Answer a) { got = std::move(a); });
    r.fail("first");
    r.ok(1);
  }
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "first");
}

// Each task holds its thread until all 24 have started, so a pool that queued even one behind a
// busy thread would never finish and the test would hang. The bound of 64 leaves room for all of
// them.
TEST(Runtime, BlockingPoolGrowsWhileEveryThreadIsBusy) {
  shell::Runtime rt({.task_threads = 2, .blocking_max = 64});
  constexpr int kTasks = 24;
  // Every task waits for all others: completes only if all run at once.
  std::latch all_started(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i)
    rt.spawn_blocking([&] {
      all_started.arrive_and_wait();
      done.count_down();
    });
  done.wait();
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(kTasks));
}

// With a bound of 3, at most three of the ten tasks can wait at once and the others stay queued.
// They run only after the release, and shutdown has to finish them before it returns.
TEST(Runtime, BlockingPoolStopsAtItsBound) {
  shell::Runtime rt({.task_threads = 1, .blocking_max = 3});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i)
    rt.spawn_blocking([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      ++ran;
    });
  EXPECT_LE(rt.blocking_threads(), 3u);
  {
    // Set under the mutex so that a task which has just checked the flag cannot miss the wake-up.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  rt.shutdown();  // queued work still runs
  EXPECT_EQ(ran, 10);
}

TEST(Runtime, ABoundedShutdownLeavesAStuckTaskBehindSafely) {
  std::promise<void> release;
  auto go_on = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto quick = std::make_shared<std::atomic<bool>>(false);
  {
    shell::Runtime rt({.task_threads = 1, .blocking_max = 4});
    std::latch running(1);
    // This task outlives the runtime and the block, so it owns copies of go_on and finished. The
    // reference to running is fine because it is used only before running.wait() returns.
    rt.spawn_blocking([&running, go_on, finished] {
      running.count_down();
      go_on.wait();
      *finished = true;
    });
    // Makes sure the first task already holds a thread, so the quick one has to run on another.
    running.wait();
    rt.spawn_blocking([quick] { *quick = true; });
    const auto t0 = std::chrono::steady_clock::now();
    // The result is the number of tasks left behind: the stuck one counts, the quick one has
    // finished. The 2 s check leaves slack for a slow machine over the 200 ms limit.
    EXPECT_EQ(rt.shutdown_within(200ms), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(*quick);
    EXPECT_FALSE(*finished);
  }
  // The runtime is gone; the task left behind still ends on its own.
  release.set_value();
  // Polls for at most 500 * 10 ms = 5 s and stops as soon as the task ends.
  for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished);
  {
    shell::Runtime rt({.task_threads = 1});
    rt.spawn_blocking([] {});
    EXPECT_EQ(rt.shutdown_within(5s), 0u);  // nothing left: answers at once
  }
}

TEST(Runtime, IdleBlockingThreadsEnd) {
  shell::Runtime rt({.task_threads = 1, .blocking_max = 8, .blocking_idle = 20ms});
  std::latch done(1);
  rt.spawn_blocking([&] { done.count_down(); });
  done.wait();
  // Threads should end after 20 ms without work; polling for up to 5 s avoids depending on exact
  // timing.
  for (int i = 0; i < 500 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt.blocking_threads(), 0u);
  // And the pool starts again afterwards.
  std::latch again(1);
  rt.spawn_blocking([&] { again.count_down(); });
  again.wait();
}

// With a single task thread, an exception that ended it would leave the second task unrun and the
// test waiting forever.
TEST(Runtime, TasksSurviveAThrowingTask) {
  shell::Runtime rt({.task_threads = 1});
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::latch done(1);
  rt.spawn([&] { done.count_down(); });
  done.wait();
}

TEST(Runtime, TimersFireAndStop) {
  shell::Runtime rt({.task_threads = 2});
  std::latch once(1);
  // The returned handle is dropped at once and the callback must still run, so dropping a Timer
  // does not cancel it.
  rt.after(5ms, [&] { once.count_down(); });
  once.wait();

  std::atomic<int> ticks{0};
  std::latch three(3);
  shell::Timer t = rt.every(2ms, [&] {
    // More ticks may come before the cancel, and counting a latch below zero is undefined, so only
    // the first three count down.
    if (++ticks <= 3) three.count_down();
  });
  three.wait();
  EXPECT_TRUE(t.active());
  t.cancel();
  EXPECT_FALSE(t.active());
  int seen = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(ticks, seen + 1);  // at most one tick already under way

  std::atomic<bool> fired{false};
  shell::Timer never = rt.after(50ms, [&] { fired = true; });
  never.cancel();
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(fired);

  // A timer that cancels itself from its own callback.
  std::atomic<int> self_ticks{0};
  // The callback owns a copy of holder, and holder's timer keeps the callback: a cycle that would
  // never be freed unless a finished timer releases its callback. The weak pointer at the end
  // checks that it does.
  auto holder = std::make_shared<shell::Timer>();
  std::latch stopped(1);
  *holder = rt.every(1ms, [&, holder] {
    if (++self_ticks == 2) {
      holder->cancel();
      stopped.count_down();
    }
  });
  stopped.wait();
  // Enough time for about twenty more ticks at 1 ms if the cancel had not worked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(self_ticks, 2);
  // The finished timer let go of its callback, and so of its own handle.
  std::weak_ptr<shell::Timer> handle = holder;
  holder.reset();
  EXPECT_TRUE(handle.expired());
}

TEST(Builder, RefusesBadPluginNames) {
  shell::Builder b(shell::AppConfig{});
  EXPECT_TRUE(b.plugin({.name = "capture"}));
  EXPECT_TRUE(b.plugin({.name = "window-state"}));
  // "capture" is refused only because it was registered just above, so the order matters. "event"
  // is refused without being registered here, and the others are empty or contain a character that
  // is not allowed.
  for (const char* bad : {"", "a|b", "plugin:x", "event", "capture", "sp ace"})
    EXPECT_FALSE(b.plugin({.name = bad})) << bad;
}

}  // namespace

namespace {

TEST(Builder, BuildFailsClearlyWithoutPagesOrDisplay) {
  Table t;
  t.add("/pill.html", bytes_of("pill"));
  auto no_index = t.table();
  shell::AppConfig config;
  // Passed by address, so no_index and the Table behind it must stay alive while the app is built.
  config.assets = &no_index;
  config.folders = shell::Folders{"/nonexistent/a", "/nonexistent/l", "/nonexistent/c", "/nonexistent/k",
                                  "/nonexistent/l/logs"};
  auto app = shell::Builder(config).build();
  ASSERT_FALSE(app);
  // Expects the page set to be checked before the display, so the message is the same with or
  // without one.
  EXPECT_EQ(app.error(), "the page set has no /index.html");

  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  // Copied so that the folders stay the same and only the page set changes, which lets the build
  // get as far as the display.
  shell::AppConfig ok = config;
  ok.assets = nullptr;  // the compiled table has an index
  auto headless = shell::Builder(ok).build();
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error(), "cannot open the display");
}

}  // namespace
