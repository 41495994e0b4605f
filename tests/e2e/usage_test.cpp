// Usage events of the real program reach the fake relay when the user closes
// the main window: the window only hides, the page turns hidden and the
// queue goes out by beacon at once instead of waiting for its timer.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/temp_dir.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "fake_product.hpp"
#include "program.hpp"
#include "x11_close.hpp"

namespace {

using e2e::Program;
using shell::testing::Child;
using shell::testing::Json;
using test_e2e::FakeServer;
using test_support::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The relay's batches that carry the event `name`.
Json posts_with(const FakeServer& fake, const std::string& name) {
  Json out = Json::array();
  const Json posts = fake.get("/__fake/state")["product"]["usage_posts"];
  if (!posts.is_array()) return out;
  for (const auto& p : posts)
    if (p.value("raw", "").find("\"" + name + "\"") != std::string::npos) out.push_back(p);
  return out;
}

TEST(Usage, ClosingTheMainWindowSendsTheQueueAtOnce) {
  const test_support::TempDir dir(fs::temp_directory_path(), "nupi-usage-");
  FakeServer fake;
  ASSERT_GT(fake.port(), 0) << "the fake server did not start";
  const std::vector<std::string> env{"NUPI_TEST_API_BASE=" + fake.base()};
  Program p;
  ASSERT_TRUE(p.start({NUPI_PROGRAM}, dir.path, env).has_value());
  ASSERT_TRUE(p.control.wait_until("main", "return document.getElementById('app')?.dataset.ready === 'true'", 60s)
                  .has_value());
  ASSERT_TRUE(p.wait_visible(true));

  // A second start is a real event of the page ("second_copy"); it waits in
  // the queue for the relay's timer.
  Child second;
  ASSERT_TRUE(second.start({NUPI_PROGRAM}, env).has_value());
  ASSERT_TRUE(second.wait(30s).has_value());
  ASSERT_TRUE(p.control.wait_until("main", "return (localStorage.getItem('nupi.ph.queue') ?? '').includes('\"second_copy\"')",
                                   30s)
                  .has_value())
      << p.eval("return localStorage.getItem('nupi.ph.queue')").dump();
  ASSERT_TRUE(posts_with(fake, "second_copy").empty()) << "sent before the window closed";

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_GE(nupi::testing::ask_windows_to_close(p.child.pid()).value_or(0), 1);
  Json sent;
  ASSERT_TRUE(eventually([&] { return !(sent = posts_with(fake, "second_copy")).empty(); }, 15s))
      << fake.get("/__fake/state")["product"].dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("the closed window's usage batch arrived after %lld ms\n", static_cast<long long>(took.count()));

  // It came with the hiding (a beacon is text/plain), not with the timer's
  // JSON post, and the program still runs with its window hidden.
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0].value("contentType", "").rfind("text/plain", 0), 0u) << sent.dump();
  EXPECT_EQ(sent[0].value("key", ""), NUPI_USAGE_KEY);
  EXPECT_TRUE(p.wait_visible(false));
  EXPECT_FALSE(p.child.wait(0ms).has_value()) << "closing the window ended the program";
}

}  // namespace
