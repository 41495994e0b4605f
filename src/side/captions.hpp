// The live captions strip: the frame the main page sends, kept with a
// revision, drawn by the captions page, sized to what the page measures and
// docked at the bottom of the pointer's monitor until the user drags it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "command_gen.hpp"

namespace shell {
class App;
struct WindowOptions;
}  // namespace shell

namespace captions {

inline constexpr const char* LABEL = "captions";
inline constexpr const char* FRAME_EVENT = "nupi-captions-frame";
inline constexpr const char* ACTION_EVENT = "nupi-captions-action";
inline constexpr double MAX_W = 1200, MAX_H = 400;
inline constexpr const char* POISONED = "poisoned lock: another task failed inside";

struct Held {
  std::optional<nupi::Json> frame;
  std::uint64_t revision = 0;
  bool ready = false;
  bool placed = false;
  bool dismissed = false;

  void dismiss();
};

// The managed state. A body that fails while it holds the lock poisons it;
// from then on the commands refuse.
class Captions {
 public:
  // Runs `fn` on the held state under the lock; POISONED once poisoned.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, Held&>, std::string> {
    std::lock_guard lock(mu_);
    if (poisoned_) return std::unexpected(std::string(POISONED));
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, Held&>>) {
        fn(held_);
        return {};
      } else {
        return fn(held_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mu_;
  Held held_;
  bool poisoned_ = false;
};

// The strip's window: 420 × 60, hidden, no position of its own.
shell::WindowOptions window_options();

// The size a measured frame asks for, cut to the limits; none when it should
// hide (a side below 1).
struct Size {
  double w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
std::optional<Size> fit(double width, double height);

// The top-left corner that keeps a dragged strip's bottom edge and
// horizontal centre where they are, in physical pixels.
struct Corner {
  std::int32_t x = 0, y = 0;
  bool operator==(const Corner&) const = default;
};
Corner keep_bottom_centre(Corner at, double old_w, double old_h, Size next, double scale);

class Bodies : public nupi::svc::Side {
 public:
  // `show_main` brings the main window to the front (window_actions::show).
  explicit Bodies(std::function<void(shell::App&)> show_main = {}) : show_main_(std::move(show_main)) {}

  using A = nupi::Answer;
  using C = nupi::Call;
  A caption_frame(const C&, const nupi::args::caption_frame&) override;
  A caption_ready(const C&) override;
  A caption_resize(const C&, const nupi::args::caption_resize&) override;
  A caption_action(const C&, const nupi::args::caption_action&) override;

 private:
  std::function<void(shell::App&)> show_main_;
};

}  // namespace captions
