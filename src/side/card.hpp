// The call card: a small popup in the top-right corner of the pointer's
// monitor that offers to record a detected call. It shows only after its
// page has painted at its size, never takes the focus, and comes back
// hidden with a fresh page when the page never paints.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "command_gen.hpp"

namespace shell {
class App;
class WindowEvent;
struct WindowOptions;
}  // namespace shell

namespace card {

inline constexpr const char* LABEL = "call-card";
inline constexpr double WIDTH = 404, FIRST_HEIGHT = 160, MIN_HEIGHT = 48, MAX_HEIGHT = 640;
inline constexpr std::chrono::seconds PAINT_WAIT{3};
inline constexpr const char* NOT_DRAWN = "Call offer did not draw within 3 seconds";

// The card's top-left corner for a monitor's work area (physical pixels)
// and scale: its top-right corner on the work area's, in logical pixels.
struct Spot {
  double x = 0, y = 0;
  bool operator==(const Spot&) const = default;
};
Spot corner(double work_x, double work_y, double work_w, double scale);
// The window height for a reported one.
double fit_height(double height);

shell::WindowOptions window_options(Spot at);

class Bodies : public nupi::svc::Side {
 public:
  // `show_main` brings the main window to the front (window_actions::show).
  explicit Bodies(std::function<void(shell::App&)> show_main = {});

  using A = nupi::Answer;
  using C = nupi::Call;
  A show_call_card(const C&, const nupi::args::show_call_card&) override;
  A card_height(const C&, const nupi::args::card_height&) override;
  A card_subject(const C&) override;
  A card_answer(const C&, const nupi::args::card_answer&) override;
  A hide_call_card(const C&, const nupi::args::hide_call_card&) override;

  // The card window's close request: always kept open; an offer on it
  // expires. Main thread.
  void window_event(shell::App& app, shell::WindowEvent& event);

 private:
  std::expected<void, std::string> answer(shell::App& app, const std::string& id, const std::string& action);
  std::function<void(shell::App&)> show_main_;
};

}  // namespace card
