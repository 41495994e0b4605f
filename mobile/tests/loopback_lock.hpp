// The browser trips listen on the fixed ports 53170 to 53174, so test
// programs that use them take one machine-wide lock for their whole run
// (CTest starts each discovered case as its own process, side by side).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_fake {

class LoopbackPorts final : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open("/tmp/nupi-test-loopback-53170.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline const auto* const LOOPBACK_PORTS = ::testing::AddGlobalTestEnvironment(new LoopbackPorts);

}  // namespace testing_fake
