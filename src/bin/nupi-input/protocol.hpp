#pragma once
// The input broker's lines: the one request it takes from the main program
// and the reports it writes back. Pure text work, shared by the broker's
// main loop, its device code and its tests.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nupi_input {

// Held state of key codes 0 to 767, bit n in byte n / 8, least significant
// bit first, as the kernel's key-state query returns it.
using Keys = std::array<std::uint8_t, 96>;

inline bool held(const Keys& keys, unsigned code) {
  return code < keys.size() * 8 && (keys[code / 8] >> (code % 8)) & 1u;
}
inline void set_held(Keys& keys, unsigned code, bool on) {
  if (code >= keys.size() * 8) return;
  const auto bit = static_cast<std::uint8_t>(1u << (code % 8));
  keys[code / 8] = on ? static_cast<std::uint8_t>(keys[code / 8] | bit)
                      : static_cast<std::uint8_t>(keys[code / 8] & ~bit);
}
bool any_held(const Keys& keys);

// Bytes a request may have before its line feed; a longer one ends the
// broker as at end of input.
inline constexpr std::size_t request_limit = 32;
// Failure and reason texts are cut to this many characters.
inline constexpr std::size_t text_limit = 1000;

// The digits of a request line (without its line feed) that is exactly
// "paste " and one or more ASCII digits; nothing for any other line.
std::optional<std::string_view> paste_number(std::string_view line);

// A failure or reason text as a line may carry it: its first 1000
// characters, each control character (U+0000-U+001F, U+007F-U+009F) a
// space. Bytes that are not UTF-8 count as one character each and become
// U+FFFD.
std::string clean_text(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The requesting user id from PKEXEC_UID's value: unsigned decimal that
// fits 32 bits, one leading '+' allowed.
std::expected<std::uint32_t, std::string> parse_uid(std::string_view value);

// The bit of a modifier key in "mods {}", 0 for any other code.
std::uint32_t modifier_bit(unsigned code);
// The modifier set of one device's key state.
std::uint32_t modifiers_of(const Keys& keys);
// The button number of "mouse {} {}" for codes 274-287; nothing for the
// left and right buttons and every other code.
std::optional<unsigned> button_of(unsigned code);

// The lines reporting that a device's state was lost: "lost" and "ready"
// for a keyboard; otherwise one "mouse_lost {}" per extra button held
// before or after, in ascending order.
std::vector<std::string> loss_messages(bool keyboard, const Keys& before, const Keys& after);

}  // namespace nupi_input
