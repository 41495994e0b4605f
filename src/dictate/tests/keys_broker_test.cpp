// The Wayland listener over a stand-in input broker: a /bin/sh script that
// prints the broker's lines through the real broker client.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dictate/keys_linux.hpp"
#include "linux_broker.hpp"
#include "test_support/eventually.hpp"
#include "dictate/tests/trigger_print.hpp"

namespace {

using namespace std::chrono_literals;
using dictate::keys_linux::Tap;

struct Heard {
  std::mutex mu;
  std::vector<std::string> keys;
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return keys;
  }
};

const Tap::Desktop wayland{[] { return std::string("wayland"); },
                           [] { return std::expected<void, std::string>(std::unexpected("not asked on Wayland")); }};

// Starts `script` as the running broker, read as after an allow.
std::weak_ptr<linux_input::Broker> start_broker(const std::string& script) {
  auto p = linux_input::Process::start({"/bin/sh", "-c", script});
  if (!p) throw std::runtime_error(p.error());
  auto b = std::make_shared<linux_input::Broker>(std::move(*p));
  b->ready = true;
  const auto epoch = linux_input::allow_epoch();
  EXPECT_TRUE(linux_input::install_broker(b, epoch));
  std::thread(linux_input::allow_after, b, epoch).detach();
  return b;
}

TEST(BrokerListener, LinesBecomeTriggersAndTheDropEndsTheBroker) {
  chord::configure(true, std::vector<std::int64_t>{2}, {}, {});
  auto heard = std::make_shared<Heard>();
  auto tap = Tap::start(
      [heard](const trigger::Key& k) {
        std::lock_guard lock(heard->mu);
        heard->keys.push_back(trigger_print::text(k));
      },
      wayland);
  ASSERT_TRUE(tap) << tap.error();
  // The broker's own status lines and malformed ones pass by; it then
  // waits for its input to close, as the real one does.
  const auto broker = start_broker(
      "printf 'ready\\nmods 1\\nmods 0x41\\nmods 65\\nmods 65\\nother\\nmods 0\\nmouse 1 1\\nmouse 2 1\\n"
      "mouse_lost 2\\nmods +65\\nlost\\n'; cat >/dev/null");
  const std::vector<std::string> want = {"Down 195", "ChordBroken", "Up 195",  "Down mouse 2",
                                         "LostUp mouse 2", "Down 195", "Lost"};
  EXPECT_TRUE(test_support::eventually([&] { return heard->get().size() >= want.size(); }, 5s));
  EXPECT_EQ(heard->get(), want);

  // Dropping the listener releases what it held and lets the broker go.
  tap = std::unexpected("dropped");
  EXPECT_TRUE(test_support::eventually([&] { return heard->get().size() == want.size() + 1; }, 2s));
  EXPECT_EQ(heard->get().back(), "Lost");
  EXPECT_TRUE(test_support::eventually([&] { return broker.expired(); }, 5s));
  EXPECT_FALSE(linux_input::current_broker());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard->get().size(), want.size() + 1);
}

TEST(BrokerListener, ANewerListenerTakesTheLinesAndTheOlderEnds) {
  auto first = std::make_shared<Heard>();
  auto second = std::make_shared<Heard>();
  const auto into = [](std::shared_ptr<Heard> h) {
    return [h](const trigger::Key& k) {
      std::lock_guard lock(h->mu);
      h->keys.push_back(trigger_print::text(k));
    };
  };
  auto a = Tap::start(into(first), wayland);
  ASSERT_TRUE(a);
  auto b = Tap::start(into(second), wayland);
  ASSERT_TRUE(b);
  // The first one's channel closed when the second took the lines.
  EXPECT_TRUE(test_support::eventually([&] { return first->get() == std::vector<std::string>{"Lost"}; }, 2s));
  linux_input::emit("mods 65");
  EXPECT_TRUE(test_support::eventually([&] { return second->get() == std::vector<std::string>{"Down 195"}; }, 2s));
  EXPECT_EQ(first->get(), std::vector<std::string>{"Lost"});
}

TEST(X11Start, AccessibilityFailureIsTheError) {
  const Tap::Desktop x11{[] { return std::string("x11"); },
                         [] { return std::expected<void, std::string>(std::unexpected("the bus said no")); }};
  bool called = false;
  const auto tap = Tap::start([&](const trigger::Key&) { called = true; }, x11);
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "the bus said no");
  EXPECT_FALSE(called);
}

}  // namespace
