// The compositor's regular clipboard of the one seat, through whichever
// data-control protocol the compositor offers (ext preferred over wlr).
// Every call makes its own connections; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace clipboard_wayland {

// The name of the display's only seat of version 2 or more.
std::expected<std::string, std::string> seat_name();

// The types the seat's selection offers; empty for an empty clipboard.
std::expected<std::vector<std::string>, std::string> types();

// The contents of exactly `type`, at most `limit` bytes.
std::expected<std::string, std::string> read(const std::string& type, std::size_t limit);

}  // namespace clipboard_wayland
