// The voice helper on its own, on a private sound server: its offer, its
// answers to answers, how its input and output ending end it, and the
// plug-in fallback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_child.hpp"
#include "linux.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using talk_test::Helper;
namespace fs = std::filesystem;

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

// The plug-in files under `folder` the helper tried to load, from
// GStreamer's log of every attempt (a file per process, the registry
// scanner's too).
std::vector<std::string> loads_from(const fs::path& logs, const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("attempt to load plugin \"");
      if (at == std::string::npos) continue;
      const auto from = at + std::string_view("attempt to load plugin \"").size();
      const std::string file = line.substr(from, line.find('"', from) - from);
      if (file.starts_with(folder)) files.push_back(file);
    }
  }
  return files;
}

TEST(TalkHelper, PluginFallback) {
  const std::string FALLBACK = "/usr/libexec/nupi-gst/";
  const fs::path system = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
  struct Case {
    const char* what;
    const char* hidden;  // the system plug-in left out of the registry, or none
    std::vector<std::string> fallback_loads;
  };
  const std::vector<Case> cases = {
      {"both present", nullptr, {}},
      {"webrtcdsp hidden", "libgstwebrtcdsp.so", {FALLBACK + "libgstwebrtcdsp.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A registry of links to every system plug-in but the hidden one.
    const fs::path dir = fs::temp_directory_path() / ("nupi-talk-plugins-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "plugins");
    fs::create_directories(dir / "logs");
    for (const auto& e : fs::directory_iterator(system))
      if (!c.hidden || e.path().filename() != c.hidden)
        fs::create_symlink(e.path(), dir / "plugins" / e.path().filename());
    Helper h({"GST_PLUGIN_SYSTEM_PATH_1_0=" + (dir / "plugins").string(),
              "GST_PLUGIN_SYSTEM_PATH=" + (dir / "plugins").string(), "GST_PLUGIN_PATH_1_0=", "GST_PLUGIN_PATH=",
              "GST_REGISTRY_1_0=" + (dir / "registry.bin").string(), "GST_REGISTRY=" + (dir / "registry.bin").string(),
              "GST_DEBUG=GST_PLUGIN_LOADING:5", "GST_DEBUG_NO_COLOR=1",
              "GST_DEBUG_FILE=" + (dir / "logs" / "gst-%p.log").string()});
    Json first = h.next(60s);
    if (c.hidden) {
      // The fallback file is not installed here, so its load fails.
      ASSERT_EQ(first["kind"], "error") << first;
      EXPECT_NE(first["data"].get<std::string>().find(FALLBACK + "libgstwebrtcdsp.so"), std::string::npos) << first;
      EXPECT_EQ(h.next()["kind"], "finished");
    } else {
      ASSERT_EQ(first["kind"], "offer") << first;
      h.close_input();
      EXPECT_EQ(h.rest(), std::vector<std::string>{"finished"});
    }
    EXPECT_EQ(h.status(), 0);
    EXPECT_EQ(loads_from(dir / "logs", FALLBACK), c.fallback_loads);
    // The log does show loads: with both present, webrtcdsp came from the
    // system's folder (as linked here).
    const auto linked = loads_from(dir / "logs", (dir / "plugins").string());
    EXPECT_FALSE(linked.empty());
    if (!c.hidden) {
      EXPECT_NE(std::ranges::count(linked, (dir / "plugins" / "libgstwebrtcdsp.so").string()), 0);
    }
    fs::remove_all(dir);
  }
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
