// The compositor's regular clipboard of the one seat, through whichever
// data-control protocol the compositor offers (ext preferred over wlr).
// Every call makes its own connections; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace clipboard_wayland {

// The name of the display's only seat of version 2 or more.
std::expected<std::string, std::string> seat_name();

// The types the seat's selection offers; empty for an empty clipboard.
std::expected<std::vector<std::string>, std::string> types();

// The contents of exactly `type`, at most `limit` bytes.
std::expected<std::string, std::string> read(const std::string& type, std::size_t limit);

// Pairs of type and bytes, in the order they are offered.
using Offer = std::vector<std::pair<std::string, std::string>>;

// Makes `offer` the seat's selection, served by a thread of its own until
// another client replaces it; an empty offer clears the selection. An
// offer holding the lease target also carries KDE's hint that keeps it out
// of clipboard histories.
std::expected<void, std::string> own(const Offer& offer);

// A selection set by own() is still ours and served.
bool serving();

}  // namespace clipboard_wayland
