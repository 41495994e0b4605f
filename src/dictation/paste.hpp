// Dictated text moved into another application through the clipboard: lent
// to the clipboard helper (which keeps the user's contents aside), pasted by
// one Ctrl+V, and confirmed by reading the field back before the helper is
// told to put the user's clipboard back. The pill's copy button uses the same
// helper to leave a text on the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/field_linux.hpp"
#include "linux_input.hpp"

namespace dictation::paste {

// The helper child, started on first use and kept across dictations.
struct Slot {
  std::mutex mutex;
  std::optional<linux_input::Process> child;
};
inline Slot CLIPBOARD;

inline constexpr std::uint64_t EXPIRES_MS = 1800;
inline constexpr auto ANSWER_WAIT = std::chrono::milliseconds(2000);
inline constexpr auto COMMIT_WINDOW = std::chrono::milliseconds(2000);
inline constexpr auto CONFIRM_WAIT = std::chrono::milliseconds(700);
inline constexpr auto CONFIRM_STEP = std::chrono::milliseconds(20);
inline constexpr auto CLOSE_PAUSE = std::chrono::milliseconds(150);
inline constexpr std::size_t READ_LIMIT = 20000;

inline constexpr const char* NO_ANSWER = "clipboard did not answer in time";
inline constexpr const char* MOVED = "the text field changed before delivery";
inline constexpr const char* UNREADABLE = "the text field could not confirm its contents";
inline constexpr const char* UNCONFIRMED = "the text field did not confirm the dictated words";

// One request line, without its line feed:
// {"expires":<now + 1800>,"op":...,"text":... or null}.
std::string request_line(std::string_view op, const std::optional<std::string>& text, std::uint64_t now_ms);

// Sends one request stamped with the monotonic clock.
std::expected<void, std::string> request(linux_input::Process& child, std::string_view op,
                                         const std::optional<std::string>& text);

// Why a wait for an answer ended without "ready": the helper said so (it is
// still there and in step), or it gave no usable answer in time.
struct Refusal {
  std::string why;
  bool answered = false;
};
// Waits up to `wait` for "ready" or "failed", skipping every other line.
std::expected<void, Refusal> answer(linux_input::Process& child, std::chrono::milliseconds wait = ANSWER_WAIT);
std::expected<void, std::string> ready(linux_input::Process& child);

// The helper as the program starts it; a test build may name another in
// NUPI_TEST_CLIPBOARD.
std::vector<std::string> helper_command();

// What a paste asks of the desktop. The program's: the keystroke of the
// session (XTest or the input broker), the field over AT-SPI. Tests replace
// single members; empty ones keep the program's.
struct Desk {
  std::function<std::expected<void, std::string>(const linux_input::CommitStep&)> keystroke;
  std::function<bool(const field::Obj&)> still_here;
  std::function<std::optional<field::Reading>(const field::Obj&, std::size_t)> read;
};
void set_desk(Desk d);

// Pastes `text` into the field and confirms it there; the user's clipboard
// is given back in every case.
std::expected<void, std::string> paste(const std::string& text, const field::Obj& target);

// Leaves `text` on the clipboard; false when the helper did not take it.
bool put(const std::string& text);

// The object is still the focused field that may be written to.
bool still_here(const field::Obj& target);

}  // namespace dictation::paste
