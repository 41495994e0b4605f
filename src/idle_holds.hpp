// What holds the program back from an update or restart, in one record, and
// a probe of the update server for the page's error reports.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_gen.hpp"

namespace shell {
class App;
}

namespace handover {
class Decisions;
}

namespace idle_holds {

// The main window exists and is visible; a failed question counts as visible.
bool window_open(shell::App& app);

// "none", "closed", "minimised" or "open", from what the window answered
// (no value: the question failed).
std::string window_text(bool exists, std::optional<bool> visible, std::optional<bool> minimised);
std::string window_state(shell::App& app);

struct Holds {
  bool recording = false;
  bool handover = false;
  std::string window;
  bool armed = false;
  bool dictation = false;
  bool sealed = false;
};
nupi::Json to_json(const Holds& h);

inline constexpr std::string_view NOT_PROBED = "not probed: not the update server";

// `base` is "https://" + update host + "/updates/"; `limit` bounds the wait
// for the answer's head.
std::string update_probe(std::string_view url, std::string_view base, std::chrono::milliseconds limit);

// The probe's base for the configured update server.
std::string probe_base();
// The probe's time limit (20 s; test builds may shorten it).
std::chrono::milliseconds probe_limit();

}  // namespace idle_holds

namespace nupi {

class HoldsBodies : public svc::Holds {
 public:
  explicit HoldsBodies(handover::Decisions& decisions) : d_(decisions) {}

  Answer idle_holds(const Call& c) override;
  Answer update_probe(const Call& c, const args::update_probe& a) override;

 private:
  handover::Decisions& d_;
};

}  // namespace nupi
