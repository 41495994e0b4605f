#pragma once
// The broker's virtual keyboard: a uinput device that can type only left
// Ctrl and V, made while the session is allowed, and the one paste
// keystroke it types.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devices.hpp"
#include "os.hpp"

namespace nupi_input {

inline constexpr unsigned key_leftctrl = 29;
// A key position: the key where V sits on a US layout, whatever the
// desktop's layout maps there.
inline constexpr unsigned key_v = 47;

inline constexpr std::size_t setup_size = 1116;
// The kernel's legacy set-up record for "Nupi paste only".
std::array<unsigned char, setup_size> setup_record();

struct Keyboard {
  Fd file;
};

// Pauses of the keyboard, so that a test can watch them.
struct Pauses {
  std::function<void(int ms)> sleep;
};
Pauses real_pauses();

// Makes the virtual keyboard, loading uinput first when its node is missing.
std::expected<Keyboard, std::string> create_keyboard(Os& os, const Pauses& pauses);

// Lets every key go and removes the device; failures are ignored.
void release_keyboard(Os& os, Keyboard& keyboard);

// A fresh answer from login1 on whether the session is allowed.
using FreshCheck = std::function<std::expected<bool, std::string>()>;

// Answers request `number` with "pasted" after typing Ctrl+V, or "refused"
// when the session is not allowed, a key or button is held, a device's
// held keys cannot be read, or the fresh check says no or fails. An error
// ends the broker.
std::expected<void, std::string> paste(Os& os, std::string_view number, bool allowed, Devices& devices,
                                       std::optional<Keyboard>& keyboard, const FreshCheck& check,
                                       const Send& send, const Pauses& pauses);

}  // namespace nupi_input
