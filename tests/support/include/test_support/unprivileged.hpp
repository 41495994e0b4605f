#pragma once
// Runs part of a test as an ordinary user. CI runs as root, which reads and
// writes every file whatever its mode: a case about an unreadable file runs
// its body as the unprivileged user 65534 there, and in place for anyone else.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace test_support {

inline constexpr uid_t NOBODY = 65534;

// `owned` (with all below them) are handed to that user first. The body runs
// in a forked child: its failures are reported there and fail the caller.
inline void as_unprivileged(const std::vector<std::filesystem::path>& owned, const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    for (const auto& top : owned) {
        std::error_code ec;
        ASSERT_EQ(::lchown(top.c_str(), NOBODY, NOBODY), 0) << top;
        for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
            ASSERT_EQ(::lchown(it->path().c_str(), NOBODY, NOBODY), 0) << it->path();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
                             ::setresuid(NOBODY, NOBODY, NOBODY) == 0 && ::geteuid() == NOBODY;
        if (dropped) body();
        else ADD_FAILURE() << "could not become user " << NOBODY;
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the part run as user " << NOBODY << " failed";
}

}  // namespace test_support
