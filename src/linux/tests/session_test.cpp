// The login1 session against the login1 fake on a private system bus
// (tests/harness/with-system-bus --login1).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session/session.hpp"
#include "test_support/login1_fake.hpp"

namespace {

using session::Session;

std::uint32_t me() { return static_cast<std::uint32_t>(::getuid()); }
std::uint32_t my_pid() { return static_cast<std::uint32_t>(::getpid()); }

GVariant* user_of(std::uint32_t uid) {
  const std::string path = "/org/freedesktop/login1/user/_" + std::to_string(uid);
  return g_variant_new("(uo)", uid, path.c_str());
}

TEST(ForUser, TakesTheProcessSessionBeforeTheDisplaySession) {
  test_support::Login1Fake fake;
  const auto own = fake.add_session("c1", me());
  fake.add_session("c2", me());
  fake.add_user(me(), "c2");
  fake.pid_session(my_pid(), "c1");
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->path(), own);
  EXPECT_EQ(s->uid(), me());
  EXPECT_EQ(fake.calls("GetUser"), 0u);
}

TEST(ForUser, AProcessOutsideEverySessionFallsBackToTheDisplaySession) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me());
  const auto display = fake.add_session("c2", me());
  fake.add_user(me(), "c2");
  fake.pid_session(0, "c1");
  fake.pid_session(my_pid(), "");  // this process belongs to no session
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->path(), display);
  EXPECT_EQ(fake.calls("GetSessionByPID"), 1u);
  EXPECT_EQ(fake.calls("GetUser"), 1u);
  auto ok = s->check();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);
}

TEST(ForUser, NoSessionAtAllIsAnError) {
  test_support::Login1Fake fake;
  // Neither a session for the process nor the user known to login1.
  auto none = Session::for_user(me(), my_pid());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("is not logged in or lingering"), std::string::npos) << none.error();
  // Known, but without a graphical session: logind's ("", "/").
  fake.add_user(me(), "");
  auto bare = Session::for_user(me(), my_pid());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "login1 user has no display session");
}

struct CheckCase {
  const char* what;
  std::function<void(test_support::Login1Fake&, const std::string& id)> change;
  std::optional<bool> answer;  // none: an error
  const char* error = "";      // a part of the error text
};

TEST(Check, DecidesByOwnerClassActivityLockAndPlace) {
  const std::vector<CheckCase> cases = {
      {"a local, active, unlocked user session", [](auto&, auto&) {}, true},
      {"another user's", [](auto& f, auto& id) { f.set(id, "User", user_of(me() + 1)); }, false},
      {"a greeter", [](auto& f, auto& id) { f.set(id, "Class", g_variant_new_string("greeter")); }, false},
      {"a lock screen", [](auto& f, auto& id) { f.set(id, "Class", g_variant_new_string("lock-screen")); }, false},
      {"remote", [](auto& f, auto& id) { f.set(id, "Remote", g_variant_new_boolean(TRUE)); }, false},
      {"locked", [](auto& f, auto& id) { f.set(id, "LockedHint", g_variant_new_boolean(TRUE)); }, false},
      {"inactive without LockedHint",
       [](auto& f, auto& id) {
         f.set(id, "Active", g_variant_new_boolean(FALSE));
         f.remove(id, "LockedHint");
       },
       false},
      {"locked without Remote",
       [](auto& f, auto& id) {
         f.set(id, "LockedHint", g_variant_new_boolean(TRUE));
         f.remove(id, "Remote");
       },
       false},
      {"active and unlocked without Remote", [](auto& f, auto& id) { f.remove(id, "Remote"); }, std::nullopt,
       "missing login1 property"},
      {"without Active", [](auto& f, auto& id) { f.remove(id, "Active"); }, std::nullopt, "missing login1 property"},
      {"without User", [](auto& f, auto& id) { f.remove(id, "User"); }, std::nullopt, "missing login1 user"},
      {"without Class", [](auto& f, auto& id) { f.remove(id, "Class"); }, std::nullopt, "missing login1 class"},
      {"inactive and without User: User is checked first",
       [](auto& f, auto& id) {
         f.set(id, "Active", g_variant_new_boolean(FALSE));
         f.remove(id, "User");
       },
       std::nullopt, "missing login1 user"},
      {"Active as text", [](auto& f, auto& id) { f.set(id, "Active", g_variant_new_string("yes")); }, std::nullopt,
       "Active has the type s, not b"},
      {"User as a bare number", [](auto& f, auto& id) { f.set(id, "User", g_variant_new_uint32(me())); },
       std::nullopt, "User has the type u, not (uo)"},
      {"Class as a number", [](auto& f, auto& id) { f.set(id, "Class", g_variant_new_int32(1)); }, std::nullopt,
       "Class has the type i, not s"},
  };
  test_support::Login1Fake fake;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "s" + std::to_string(++n);
    fake.add_session(id, me());
    c.change(fake, id);
    fake.pid_session(my_pid(), id);
    auto s = Session::for_user(me(), my_pid());
    ASSERT_TRUE(s) << s.error();
    auto r = s->check();
    if (c.answer) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.answer);
      EXPECT_EQ(s->allowed(), *c.answer);
    } else {
      ASSERT_FALSE(r) << "answered " << *r;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_FALSE(s->allowed());
    }
  }
}

TEST(Check, AsksLoginOnceEveryTimeAndSeesALock) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me());
  fake.pid_session(my_pid(), "c1");
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->check(), true);
  fake.set("c1", "LockedHint", g_variant_new_boolean(TRUE));
  EXPECT_EQ(s->check(), false);
  fake.set("c1", "LockedHint", g_variant_new_boolean(FALSE));
  EXPECT_EQ(s->check(), true);
  // One GetAll per check, nothing else.
  EXPECT_EQ(fake.calls("GetAll"), 3u);
  EXPECT_EQ(fake.calls("Get"), 0u);
}

TEST(Check, OneSessionServesManyThreadsAtOnce) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me());
  fake.pid_session(my_pid(), "c1");
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  const auto shared = std::make_shared<const Session>(std::move(*s));
  std::atomic<int> yes{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (shared->allowed()) ++yes;
    });
  threads.clear();
  EXPECT_EQ(yes.load(), 100);
}

TEST(KindAndSeat, ReadTypeAndSeatAsLoginReportsThem) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me(), {{"Type", g_variant_new_string("wayland")}});
  fake.pid_session(my_pid(), "c1");
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->kind(), "wayland");
  EXPECT_TRUE(s->primary_seat());

  fake.set("c1", "Type", g_variant_new_string("tty"));
  EXPECT_EQ(s->kind(), "tty");
  fake.set("c1", "Seat", g_variant_new("(so)", "seat1", "/org/freedesktop/login1/seat/seat1"));
  EXPECT_FALSE(s->primary_seat());
  EXPECT_EQ(s->check(), true);  // a second seat is still the user's session

  fake.set("c1", "Type", g_variant_new_uint32(3));
  EXPECT_EQ(s->kind(), std::nullopt);
  fake.remove("c1", "Type");
  fake.remove("c1", "Seat");
  EXPECT_EQ(s->kind(), std::nullopt);
  EXPECT_FALSE(s->primary_seat());
}

TEST(Slow, AnAnswerPastTheTimeOutIsAnError) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me());
  fake.pid_session(my_pid(), "c1");
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  fake.delay_ms(100);
  auto r = s->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  EXPECT_FALSE(s->allowed());
  EXPECT_EQ(s->kind(), std::nullopt);
  EXPECT_FALSE(s->primary_seat());
  auto late = Session::for_user(me(), my_pid());
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("Timeout"), std::string::npos) << late.error();
  // Late answers to the calls that gave up are dropped; the next call is
  // answered in time again.
  fake.delay_ms(0);
  EXPECT_EQ(s->check(), true);
}

TEST(Slow, LoginThatNeverAnswersIsAnError) {
  test_support::Login1Fake fake;
  fake.add_session("c1", me());
  fake.pid_session(my_pid(), "c1");
  auto s = Session::for_user(me(), my_pid());
  ASSERT_TRUE(s) << s.error();
  fake.answering(false);
  auto r = s->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  EXPECT_FALSE(s->allowed());
}

TEST(Proxy, RefusesWhatIsNoObjectPathOrInterface) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  ASSERT_NE(bus, nullptr) << e->message;
  EXPECT_EQ(session::proxy(bus, "relative/path", session::SESSION_IFACE).error(),
            "invalid D-Bus object path: relative/path");
  EXPECT_EQ(session::proxy(bus, "/org/freedesktop/login1/", session::SESSION_IFACE).error(),
            "invalid D-Bus object path: /org/freedesktop/login1/");
  EXPECT_EQ(session::proxy(bus, "/org/freedesktop/login1", "no-dots").error(),
            "invalid D-Bus interface name: no-dots");
  EXPECT_TRUE(session::proxy(bus, "/org/freedesktop/login1", session::MANAGER_IFACE));
  g_object_unref(bus);
}

// Run on a system bus without login1.
TEST(NoLogin1, EveryOperationFailsWithTheBusError) {
  auto s = Session::for_user(me(), my_pid());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("org.freedesktop.login1"), std::string::npos) << s.error();
}

// A system bus of its own with a login1 fake on it, started by the harness
// and stopped by ending it, so that a test can take the bus away and bring
// another one in its place.
class InnerBus {
 public:
  explicit InnerBus(const std::filesystem::path& dir) : file_(dir / "address") {
    std::filesystem::remove(file_);
    const std::string script = "echo \"$DBUS_SYSTEM_BUS_ADDRESS\" > '" + file_.string() + ".tmp' && mv '" +
                               file_.string() + ".tmp' '" + file_.string() + "' && exec sleep 120";
    // Built before the fork: the child only calls exec.
    const std::string harness = std::string(NUPI_HARNESS_DIR) + "/with-system-bus";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(harness.c_str(), harness.c_str(), "--login1", "/bin/sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(file_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(file_) >> address_;
    GError* e = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!bus_) {
      ADD_FAILURE() << (e ? e->message : "no bus") << " at " << address_;
      if (e) g_error_free(e);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    test_support::Login1Fake fake(bus_);
    fake.add_session("c1", me());
    fake.pid_session(my_pid(), "c1");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~InnerBus() { stop(); }
  void stop() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool up() const { return bus_ != nullptr; }

 private:
  std::filesystem::path file_;
  std::string address_;
  pid_t pid_ = -1;
  GDBusConnection* bus_ = nullptr;
};

// Each case runs its own bus daemons in a folder of its own and gives the
// system-bus address back afterwards, also when a check failed early.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* outer = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    restore_ = outer ? outer : "";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", restore_.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nupi-restart-" + std::to_string(::getpid()));

 private:
  std::string restore_;
};

// The kept connection belongs to one bus daemon; when that daemon goes and
// another takes its place, checks must reach the new one instead of
// answering from (or failing on) the old socket for ever.
TEST_F(Restart, ABusThatCameBackIsAskedOnANewConnection) {
  {
    auto first = std::make_unique<InnerBus>(dir);
    ASSERT_TRUE(first->up());
    auto s = Session::for_user(me(), my_pid());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->check(), true);

    // Gone and back before the next check: that check already answers.
    first.reset();
    auto second = std::make_unique<InnerBus>(dir);
    ASSERT_TRUE(second->up());
    auto again = s->check();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);

    // Gone while checked: an error, never the last answer; then back.
    second.reset();
    auto gone = s->check();
    EXPECT_FALSE(gone && *gone);
    EXPECT_FALSE(s->allowed());
    InnerBus third(dir);
    ASSERT_TRUE(third.up());
    EXPECT_EQ(s->check(), true);
    EXPECT_EQ(s->kind(), "x11");
  }
}

// A socket that takes connections (the backlog) and never says a word: a bus
// daemon that hangs in the handshake.
class MuteBus {
 public:
  explicit MuteBus(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = path.string();
    p.copy(a.sun_path, sizeof(a.sun_path) - 1);
    std::filesystem::remove(path);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 8) == 0;
  }
  ~MuteBus() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  bool up() const { return ok_; }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The new connection after a bus went away is opened within the check's
// limit: a daemon that never finishes the handshake ends that check with the
// time-out (the test's own time-out is the hang guard), and the session
// still reaches a proper bus after it.
TEST_F(Restart, ABusThatNeverAnswersEndsTheCheckWithATimeOut) {
  {
    auto first = std::make_unique<InnerBus>(dir);
    ASSERT_TRUE(first->up());
    auto s = Session::for_user(me(), my_pid());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->check(), true);
    first.reset();

    MuteBus mute(dir / "mute");
    ASSERT_TRUE(mute.up());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mute.address().c_str(), 1);
    auto hung = s->check();
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "Timeout was reached");

    InnerBus back(dir);
    ASSERT_TRUE(back.up());
    EXPECT_EQ(s->check(), true);
  }
}

}  // namespace
