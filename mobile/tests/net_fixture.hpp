#pragma once
// A test with the fake notes service, a scratch folder and a context that
// records what the code under test emits and logs.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fake.hpp"
#include "mobile/context.hpp"

namespace testing_fake {

struct NetTest : ::testing::Test {
  Fake fake;
  TempDir dir;
  CountingClock clock;
  Events events;
  std::vector<std::string> diag;
  mobile::Context ctx;

  void SetUp() override {
    ctx.emit = events.sink();
    ctx.clock = &clock;
    ctx.allowed.roots = {dir.path};
    ctx.diag = [this](std::string_view l) { diag.emplace_back(l); };
  }
};

}  // namespace testing_fake
