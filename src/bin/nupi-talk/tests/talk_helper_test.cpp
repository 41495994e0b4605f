// The voice helper on its own, on a private sound server: its offer, its
// answers to answers, how its input and output ending end it, and the
// plug-in fallback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "linux.hpp"
#include "linux/talk_wire.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class Helper {
 public:
  explicit Helper(std::vector<std::string> env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (auto& v : env) vars.push_back(v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TALK_HELPER), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, TALK_HELPER, &a, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&a);
    ::close(in[0]);
    ::close(out[1]);
    in_ = base::UniqueFd(in[1]);
    out_ = out[0];
    reader_ = std::thread([this] {
      linux_talk::wire::Reader r(out_);
      for (;;) {
        auto f = linux_talk::wire::read_frame(r);
        std::lock_guard lock(mu_);
        if (!f || !*f) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        frames_.push_back(Json::parse(**f));
        cv_.notify_all();
      }
    });
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    in_.reset();
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  void write(const std::string& kind, const Json& data) {
    auto text = linux_talk::wire::frame_text(kind, data);
    ASSERT_TRUE(text);
    ASSERT_EQ(base::write_all(in_.get(), *text), 0);
  }
  void write_raw(const std::string& bytes) { ASSERT_EQ(base::write_all(in_.get(), bytes), 0); }
  void close_input() { in_.reset(); }

  // The next frame other than "level" (kept aside), or null at the end.
  Json next(std::chrono::seconds wait = 15s) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_; })) return Json("<timed out>");
      if (frames_.empty()) return nullptr;
      Json f = std::move(frames_.front());
      frames_.pop_front();
      if (f["kind"] == "level") {
        levels_.push_back(f["data"]);
        continue;
      }
      return f;
    }
  }
  // Every kind until the output ends.
  std::vector<std::string> rest() {
    std::vector<std::string> kinds;
    for (;;) {
      Json f = next();
      if (f.is_null()) return kinds;
      if (f.is_string()) {
        kinds.push_back(f.get<std::string>());
        return kinds;
      }
      kinds.push_back(f["kind"].get<std::string>());
    }
  }
  // The exit status, or -1 when it did not end by itself in time.
  int status(std::chrono::seconds wait = 15s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void close_output() {
    ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd in_;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> frames_;
  std::vector<Json> levels_;
  bool ended_ = false;
};

const char* NO_MEDIA = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(TalkHelper, OfferAndAnswers) {
  Helper h;
  Json offer = h.next();
  ASSERT_EQ(offer["kind"], "offer") << offer;
  const auto sdp = offer["data"].get<std::string>();
  EXPECT_NE(sdp.find("m=audio "), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos) << sdp;

  // Not SDP at all; valid SDP that webrtcbin refuses (its error, not null);
  // and the session goes on after each.
  h.write("answer", "");
  EXPECT_EQ(h.next(), (Json{{"data", "Failed to parse buffer"}, {"kind", "answer"}}));
  h.write("answer", NO_MEDIA);
  Json refused = h.next();
  EXPECT_EQ(refused["kind"], "answer");
  ASSERT_TRUE(refused["data"].is_string()) << refused;
  EXPECT_NE(refused["data"].get<std::string>().find("m-lines"), std::string::npos) << refused;
  h.write("answer", "");
  EXPECT_EQ(h.next(), (Json{{"data", "Failed to parse buffer"}, {"kind", "answer"}}));
  h.write("send", "before the channel is open");

  std::this_thread::sleep_for(500ms);
  h.close_input();
  EXPECT_EQ(h.rest(), std::vector<std::string>{"finished"});
  EXPECT_EQ(h.status(), 0);
}

TEST(TalkHelper, InputEnds) {
  struct Case {
    const char* what;
    std::function<void(Helper&)> act;
    std::vector<std::string> after_offer;
  };
  const std::vector<Case> cases = {
      {"input closed during negotiation", [](Helper& h) { h.close_input(); }, {"finished"}},
      {"a frame over the limit",
       [](Helper& h) { h.write_raw(std::string(linux_talk::wire::FRAME_LIMIT, 'x') + "\n"); },
       {"error", "finished"}},
      {"not JSON", [](Helper& h) { h.write_raw("{send\n"); }, {"finished"}},
      {"message over its limit", [](Helper& h) { h.write("send", std::string(128'001, 'm')); }, {"finished"}},
      {"answer over its limit", [](Helper& h) { h.write("answer", std::string(100'001, 'a')); }, {"finished"}},
      {"another kind", [](Helper& h) { h.write("offer", "v=0"); }, {"finished"}},
      {"data not a string", [](Helper& h) { h.write("send", 5); }, {"finished"}},
  };
  for (const auto& c : cases) {
    Helper h;
    std::thread act([&] { c.act(h); });
    auto kinds = h.rest();
    act.join();
    // An offer that was being made may still come first.
    if (!kinds.empty() && kinds.front() == "offer") kinds.erase(kinds.begin());
    EXPECT_EQ(kinds, c.after_offer) << c.what;
    EXPECT_EQ(h.status(), 0) << c.what;
  }
}

TEST(TalkHelper, InputFramingErrorIsReported) {
  Helper h;
  ASSERT_EQ(h.next()["kind"], "offer");
  std::thread big([&] { h.write_raw(std::string(linux_talk::wire::FRAME_LIMIT, 'x') + "\n"); });
  EXPECT_EQ(h.next(), (Json{{"data", "voice input framing: voice frame exceeds its limit"}, {"kind", "error"}}));
  EXPECT_EQ(h.next()["kind"], "finished");
  big.join();
  EXPECT_EQ(h.status(), 0);
}

TEST(TalkHelper, OutputClosedEndsWithStatusZero) {
  Helper h;
  h.close_output();
  EXPECT_EQ(h.status(), 0);
}

TEST(TalkHelper, PluginFallback) {
  // A registry without webrtcdsp: every system plug-in but that one.
  const fs::path dir = fs::temp_directory_path() / ("nupi-talk-plugins-" + std::to_string(::getpid()));
  fs::create_directories(dir / "plugins");
  const fs::path system = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
  for (const auto& e : fs::directory_iterator(system))
    if (e.path().filename() != "libgstwebrtcdsp.so") fs::create_symlink(e.path(), dir / "plugins" / e.path().filename());
  Helper h({"GST_PLUGIN_SYSTEM_PATH_1_0=" + (dir / "plugins").string(),
            "GST_PLUGIN_SYSTEM_PATH=" + (dir / "plugins").string(), "GST_PLUGIN_PATH_1_0=", "GST_PLUGIN_PATH=",
            "GST_REGISTRY_1_0=" + (dir / "registry.bin").string(), "GST_REGISTRY=" + (dir / "registry.bin").string()});
  Json first = h.next(60s);
  // Only webrtcdsp's file is asked for; it is not installed here.
  ASSERT_EQ(first["kind"], "error") << first;
  const auto why = first["data"].get<std::string>();
  EXPECT_NE(why.find("/usr/libexec/nupi-gst/libgstwebrtcdsp.so"), std::string::npos) << why;
  EXPECT_EQ(why.find("libgstwebrtc.so"), std::string::npos) << why;
  EXPECT_EQ(h.next()["kind"], "finished");
  EXPECT_EQ(h.status(), 0);
  fs::remove_all(dir);
}

TEST(TalkHelper, LevelOfAReport) {
  struct Case {
    std::vector<double> rms;
    double level;
  };
  const std::vector<Case> cases = {
      {{}, 0.00001},
      {{-200.0}, 0.00001},
      {{-20.0}, 0.1},
      {{-40.0, -6.0}, std::pow(10.0, -6.0 / 20)},
      {{NAN, -20.0}, 0.1},
      {{0.0}, 1.0},
  };
  for (const auto& c : cases) {
    auto d = nupi_talk::linux::level_of(c.rms.data(), c.rms.size(), true);
    EXPECT_NEAR(d["level"].get<double>(), c.level, 1e-12);
    EXPECT_EQ(d.dump(), "{\"level\":" + d["level"].dump() + ",\"output\":true}");
  }
}

}  // namespace
