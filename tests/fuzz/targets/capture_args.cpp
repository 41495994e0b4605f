// The recorder's command arguments as the page sends them: the strict JSON
// reader, then start_capture's payload and set_capture_limit's order read
// from what it gives.
#include <base/records.hpp>
#include <capture/session/limit.hpp>
#include <capture/session/models.hpp>

#include <cmath>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::records::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  const nlohmann::json payload(*parsed);

  // A refusal always says which key or shape is at fault.
  if (auto start = capture::session::parse_start_request(payload); !start) {
    if (start.error().empty()) __builtin_trap();
  } else if (start->limit_sec && std::isnan(*start->limit_sec)) {
    __builtin_trap();
  }
  if (auto order = capture::limit::parse_order(payload); !order) {
    if (order.error().empty()) __builtin_trap();
  } else if (!order->stop_sec || std::isfinite(*order->stop_sec)) {
    // Reading what was read gives it back (JSON has no infinity to write).
    nlohmann::json again = nlohmann::json::array(
        {order->account_only ? nlohmann::json(*order->account_only) : nlohmann::json(nullptr),
         order->remind_only ? nlohmann::json(*order->remind_only) : nlohmann::json(nullptr),
         order->stop_sec ? nlohmann::json(*order->stop_sec) : nlohmann::json(nullptr)});
    auto back = capture::limit::parse_order(again);
    if (!back || back->account_only != order->account_only || back->remind_only != order->remind_only ||
        back->stop_sec != order->stop_sec)
      __builtin_trap();
  }
  return 0;
}
