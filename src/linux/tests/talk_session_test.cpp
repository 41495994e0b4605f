// Voice conversations and the desktop session, against the login1 fake on a
// private system bus: a lock ends voice without an error, a locked session
// refuses it, and login1 is not asked more often than once per pass while
// frames pour in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/talk.hpp"
#include "test_support/login1_fake.hpp"

namespace {

using namespace std::chrono_literals;
using linux_talk::Json;

std::mutex mu;
std::condition_variable cv;
std::vector<Json> events;

std::vector<std::string> kinds_of(const std::string& id, std::chrono::seconds wait = 10s) {
  std::unique_lock lock(mu);
  auto kinds = [&] {
    std::vector<std::string> k;
    for (const auto& e : events)
      if (e["id"] == id) k.push_back(e["kind"].get<std::string>());
    return k;
  };
  cv.wait_for(lock, wait, [&] {
    auto k = kinds();
    return !k.empty() && k.back() == "closed";
  });
  return kinds();
}

bool saw(const std::string& id, const std::string& kind) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 10s, [&] {
    for (const auto& e : events)
      if (e["id"] == id && e["kind"] == kind) return true;
    return false;
  });
}

class TalkSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NUPI_TEST_TALK_HELPER", TALK_STANDIN, 1);
    linux_talk::install({.emit = [](shell::App*, const std::string&, const Json& payload) {
      std::lock_guard lock(mu);
      events.push_back(payload);
      cv.notify_all();
    }});
    fake.add_session("c1", static_cast<std::uint32_t>(::getuid()));
    fake.pid_session(static_cast<std::uint32_t>(::getpid()), "c1");
  }
  test_support::Login1Fake fake;
};

TEST_F(TalkSession, ALockEndsVoiceWithoutAnError) {
  ::setenv("TALK_STANDIN", "echo", 1);
  ASSERT_TRUE(linux_talk::open(nullptr, "lock"));
  ASSERT_TRUE(saw("lock", "open"));
  fake.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  EXPECT_EQ(kinds_of("lock", 3s), (std::vector<std::string>{"open", "closed"}));
  // Locked: voice is refused, and the page sees only "closed".
  auto again = linux_talk::open(nullptr, "locked");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a meeting or locked session blocks voice");
  EXPECT_EQ(kinds_of("locked"), std::vector<std::string>{"closed"});
}

TEST_F(TalkSession, Login1IsAskedAtMostOncePerPass) {
  ::setenv("TALK_STANDIN", "flood", 1);
  ASSERT_TRUE(linux_talk::open(nullptr, "flood"));
  ASSERT_TRUE(saw("flood", "level"));
  const auto before = fake.calls("GetAll");
  std::this_thread::sleep_for(2s);
  const auto asked = fake.calls("GetAll") - before;
  linux_talk::close("flood");
  kinds_of("flood");
  std::size_t levels = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& e : events) levels += e["kind"] == "level";
  }
  EXPECT_GT(levels, 200u);  // far more passes than questions
  EXPECT_GT(asked, 0u);
  EXPECT_LE(asked, 41u);
}

}  // namespace
