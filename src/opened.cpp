/*
 * Handles a second start, first clearing the relaunch marker and showing the window, then
 * reporting the event and passing on each link. The flow sees the app only through a Hands, which
 * app_hands fills with calls on the live app.
 */
#include "opened.hpp"

#include "early.hpp"
#include "relaunch.hpp"
#include "shell/app.hpp"
#include "window_actions.hpp"

namespace opened {

bool is_link(std::string_view arg) {
  // "nupi:" alone is five bytes and fails here, so the loop below can index five bytes.
  if (arg.size() < 6) return false;
  constexpr std::string_view scheme = "nupi:";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

namespace {
void links(const Hands& h, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!is_link(a)) continue;
    h.show();
    h.send("nupi://opened", a);
  }
}

Hands app_hands(shell::App& app) {
  // The three lambdas keep this pointer, so the app must outlive the returned Hands.
  shell::App* a = &app;
  return Hands{
      .drop_marker = [a] { relaunch::remove(*a); },
      .show = [a] { window_actions::show(*a); },
      .send = [a](const std::string& e, const std::string& p) { early::send(*a, e, p); },
  };
}
}  // namespace

void opened(shell::App& app, const std::vector<std::string>& args) { links(app_hands(app), args); }

void one_copy_with(const Hands& h, const std::vector<std::string>& args) {
  // The running copy was asked for: a quiet relaunch no longer hides it.
  h.drop_marker();
  h.show();
  h.send("nupi://second-copy", "");
  links(h, args);
}

void one_copy(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  one_copy_with(app_hands(app), args);
}

}  // namespace opened
