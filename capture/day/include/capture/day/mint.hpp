#pragma once
// Meeting ids: random version-4 UUIDs in their lower-case text form.

#include <array>
#include <cstdint>
#include <string>

#include "capture/day/plan.hpp"

namespace capture::day {

// 16 random bytes from /dev/urandom, else OpenSSL's generator, else the
// clock with a process counter; then the version and variant bits.
std::array<uint8_t, 16> uuid_bytes();
// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, Y one of 8, 9, a, b.
std::string uuid_text(std::array<uint8_t, 16> bytes);
std::string uuid_v4();

struct Uuid final : day_plan::Mint {
    std::string mint() override { return uuid_v4(); }
};

}  // namespace capture::day
