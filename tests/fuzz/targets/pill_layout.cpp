// The layout the pill page reports with pill_size, and the placement done
// with it: docked, slid and sized on a monitor with an offset and a scale.
#include <cmath>
#include <cstring>

#include <pill/geometry.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  auto layout = pill::parse_layout(text);
  if (!layout) return 0;
  const pill::Screen screen{-1280, 200, 1280, 1024 - static_cast<double>(size % 97), 2};
  auto docked = layout->dock(screen);
  // The docked frame keeps the layout's own size, bit for bit.
  if (std::memcmp(&docked.w, &layout->w, sizeof(double)) != 0) __builtin_trap();
  if (std::memcmp(&docked.h, &layout->h, sizeof(double)) != 0) __builtin_trap();
  (void)pill::pixels(docked.x);
  (void)pill::pixels(docked.w);
  if (layout->grab) {
    auto spot = screen.nearest(layout->grab->x, layout->grab->y);
    (void)screen.slide_to(spot, layout->w, layout->h);
  }
  auto request = pill::size_request(layout->w, layout->h, pill::Json::parse(text, nullptr, false));
  if (!request) __builtin_trap();  // what read once reads again
  const auto& l = request->layout;
  if (!(l.w >= pill::MIN_SIDE && l.w <= pill::MAX_WIDTH && l.h >= pill::MIN_SIDE && l.h <= pill::MAX_HEIGHT))
    __builtin_trap();
  return 0;
}
