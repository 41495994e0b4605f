// What the command bodies of the notes service client are given by their
// caller: the event sink, the clock, the folders they may touch, limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mobile/net.hpp"

namespace mobile {

// Emits an event to every page; failures are the sink's own business.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Waits of the retry rule and the push budget go through this, so tests
// can run them in no time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds how_long) = 0;
};
Clock& real_clock();

// Paths a page may name: the canonical form must lie inside one of `roots`
// (recordings, all-day, imports …) or be a file the user chose in a native
// dialog during this run (`chosen`, asked with the canonical path).
struct Allowed {
  std::vector<std::filesystem::path> roots;
  std::function<bool(const std::filesystem::path&)> chosen;
};

// The canonical form of a path a page named, when it is one a command may
// touch; else "{path} lies outside the folders of this app". A missing file
// is judged by the nearest folder that exists.
std::expected<std::filesystem::path, std::string> allowed_path(const Allowed& allowed, const std::filesystem::path& path);

struct Context {
  Emit emit;                        // "nupi://upload-reach"; may be empty
  Clock* clock = nullptr;           // nullptr: the real clock
  Allowed allowed;                  // where recordings and attachments may be read or deleted
  net::Limits limits;               // connect 15 s, whole request 180 s
  std::function<void(std::string_view line)> diag;  // nullptr: standard error

  Clock& clk() const { return clock ? *clock : real_clock(); }
  void say(std::string_view line) const;
};

}  // namespace mobile
