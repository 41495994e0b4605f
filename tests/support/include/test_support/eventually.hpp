#pragma once
// Polls a condition every 50 ms until it holds or `timeout` has passed; one
// last look after the deadline.

#include <chrono>
#include <thread>

namespace test_support {

template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

}  // namespace test_support
