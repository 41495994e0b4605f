#pragma once
// The desktop's input devices as the broker watches them: never grabbed,
// only read, their held keys and buttons tracked from events and reported
// as the lines the dictation trigger needs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "os.hpp"
#include "protocol.hpp"

namespace nupi_input {

struct Device {
  Keys keys{};
  Fd file;
  // It can report a key code from 1 to 255: only decides how a loss is told.
  bool keyboard = false;
  // The kernel dropped events; events wait for the next report boundary.
  bool dropped = false;
};

// By path, compared component by component.
using Devices = std::map<std::filesystem::path, Device>;

// Writes one report line; an error ends the broker.
using Send = std::function<std::expected<void, std::string>(const std::string&)>;

// The broker's own virtual keyboard, never watched.
inline constexpr std::string_view own_keyboard_name = "Nupi paste only";

// Brings the map in line with the device folder. Never fails: a device
// that cannot be opened, named, placed on seat0 or queried is left out and
// tried again next time; failed sends are ignored here.
void scan(Os& os, Devices& devices, const Send& send);

// The modifier bits held on the devices together.
std::uint32_t modifiers(const Devices& devices);

// Reads and reports every pending event of every device, then drops the
// lost ones and reports a changed modifier set. Only a failed send fails.
std::expected<void, std::string> read_step(Os& os, Devices& devices, std::uint32_t& last_mods, const Send& send);

}  // namespace nupi_input
