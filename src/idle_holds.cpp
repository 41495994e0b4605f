/*
 * Collects the conditions that can hold back an idle install, and probes the update server for the
 * page. The holds come from the shared Decision and its World, so the page sees the same state
 * that quit_or_show() judges by. The probe takes only addresses under the configured update path
 * and returns its result as text.
 */
#include "idle_holds.hpp"

#include <cstdlib>

#include "call.hpp"
#include "config.hpp"
#include "handover.hpp"
#include "mobile/net.hpp"
#include "shell/app.hpp"

namespace idle_holds {

bool window_open(shell::App& app) {
  auto main = app.window("main");
  if (!main) return false;
  auto visible = main->is_visible();
  // If the visibility cannot be read the window counts as open, so an idle install waits rather
  // than interrupting someone.
  return !visible || *visible;
}

// Hidden wins over minimised: visible false with minimised true gives "closed". Unknown values
// fall through to "open".
std::string window_text(bool exists, std::optional<bool> visible, std::optional<bool> minimised) {
  if (!exists) return "none";
  if (visible && !*visible) return "closed";
  if (minimised && *minimised) return "minimised";
  return "open";
}

std::string window_state(shell::App& app) {
  auto main = app.window("main");
  if (!main) return window_text(false, std::nullopt, std::nullopt);
  auto v = main->is_visible();
  auto m = main->is_minimized();
  // A failed query becomes an empty value, which window_text() treats as unknown.
  return window_text(true, v ? std::optional<bool>(*v) : std::nullopt, m ? std::optional<bool>(*m) : std::nullopt);
}

nupi::Json to_json(const Holds& h) {
  nupi::Json j = nupi::Json::object();
  j["recording"] = h.recording;
  j["handover"] = h.handover;
  j["window"] = h.window;
  j["rustArmed"] = h.armed;
  j["dictation"] = h.dictation;
  j["sealed"] = h.sealed;
  return j;
}

std::string update_probe(std::string_view url, std::string_view base, std::chrono::milliseconds limit) {
  // The base ends in "/updates/", so the host is compared up to its end and a longer host name
  // with the same start does not match.
  if (!url.starts_with(base)) return std::string(NOT_PROBED);
  // A fresh client each time, following no redirect: the status is the answer.
  auto client = net::Client::make(net::Limits{.connect = limit, .whole = limit});
  if (!client) return net::why(client.error());
  net::Request req;
  req.method = "GET";
  req.url = std::string(url);
  auto answer = client->send(req);
  if (!answer) return net::why(answer.error());
  // Any status is a result, so a 404 gives "answered 404" after the tab. Only a request that got
  // no answer returns the error's text.
  return "\tanswered " + std::to_string(answer->status);
}

namespace {
// "https://host[:port]" -> "host[:port]".
std::string_view authority_of(std::string_view server) {
  constexpr std::string_view scheme = "https://";
  if (server.starts_with(scheme)) server.remove_prefix(scheme.size());
  if (auto slash = server.find('/'); slash != std::string_view::npos) server = server.substr(0, slash);
  return server;
}
}  // namespace

std::string probe_base() {
  std::string_view server = nupi::config::UPDATE_SERVER;
#ifdef NUPI_TESTING
  if (const char* s = std::getenv("NUPI_TEST_UPDATE_SERVER"); s && *s) server = s;
#endif
  return "https://" + std::string(authority_of(server)) + "/updates/";
}

std::chrono::milliseconds probe_limit() {
#ifdef NUPI_TESTING
  if (const char* s = std::getenv("NUPI_TEST_UPDATE_TIMEOUT_MS"); s && *s) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // The whole text must be a positive number: "500" gives 500 ms, while "5s" and "0" fall back
    // to 20 seconds.
    if (end && *end == '\0' && v > 0) return std::chrono::milliseconds(v);
  }
#endif
  return std::chrono::seconds(20);
}

}  // namespace idle_holds

namespace nupi {

// The values are read one after another, not under a common lock, so they can be from slightly
// different moments. quit_or_show() checks again for itself.
Answer HoldsBodies::idle_holds(const Call& c) {
  auto* d = d_.get(c.app);
  if (!d) return fail("no application");
  const auto& w = d->world();
  idle_holds::Holds h;
  auto main = c.app->window("main");
  h.recording = w.capture.is_recording();
  h.handover = d->handover_open();
  std::optional<bool> visible, minimised;
  if (main) {
    const bool open = idle_holds::window_open(*c.app);
    visible = open;
    // Asked only for an open window; for a hidden one window_text() answers "closed" without it.
    if (open)
      if (auto m = main->is_minimized()) minimised = *m;
  }
  h.window = idle_holds::window_text(main.has_value(), visible, minimised);
  h.armed = d->update_armed();
  h.dictation = w.dictate_busy();
  h.sealed = w.capture.sealed();
  return json(idle_holds::to_json(h));
}

Answer HoldsBodies::update_probe(const Call&, const args::update_probe& a) {
  // Waits for the server on the calling thread, for as long as probe_limit() allows.
  return json(idle_holds::update_probe(a.url, idle_holds::probe_base(), idle_holds::probe_limit()));
}

}  // namespace nupi
