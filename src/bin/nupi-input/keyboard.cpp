/*
 * Creates a uinput device, types Ctrl+V on it and removes it again. create_keyboard has to succeed
 * before paste can type, and release_keyboard ends the device's life. The caller holds the
 * Keyboard, whose file keeps the device in existence. Kernel calls go through Os and waits through
 * Pauses, so both can be replaced in a test.
 */
#include "keyboard.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace nupi_input {
namespace {

void put16(unsigned char* at, std::uint16_t v) { std::memcpy(at, &v, 2); }

// The time fields stay zero; the kernel stamps the events itself.
std::expected<void, std::string> write_event(Os& os, const Fd& fd, std::uint16_t type, std::uint16_t code,
                                             std::int32_t value) {
  unsigned char bytes[event_size];
  Event e;
  e.type = type, e.code = code, e.value = value;
  encode(e, bytes);
  return os.write(fd, bytes, sizeof bytes);
}

}  // namespace

std::array<unsigned char, setup_size> setup_record() {
  std::array<unsigned char, setup_size> r{};
  // The name takes 15 of its 80 bytes and the zeros behind it end the string. It is the same
  // constant examine compares with, which keeps the broker from watching its own keyboard.
  std::memcpy(r.data(), own_keyboard_name.data(), own_keyboard_name.size());
  put16(r.data() + 80, 3);       // USB
  put16(r.data() + 82, 0x4E55);  // vendor
  put16(r.data() + 84, 0x2212);  // product
  put16(r.data() + 86, 1);       // version
  return r;                      // no force feedback, no axes
}

Pauses real_pauses() {
  return {[](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

std::expected<Keyboard, std::string> create_keyboard(Os& os, const Pauses& pauses) {
  if (!os.uinput_present()) {
    const auto status = os.modprobe_uinput();
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return std::unexpected("the kernel could not open virtual input");
    // The node can appear a little after modprobe ends. This waits at most 50 times 10 ms; if it
    // is still missing, open_uinput below reports why.
    for (int waited = 0; waited < 500 && !os.uinput_present(); waited += 10) pauses.sleep(10);
  }
  auto file = os.open_uinput();
  if (!file) return std::unexpected(file.error());
  // uinput accepts the event type and key codes only before the device is created.
  for (const auto& [request, arg] : {std::pair{Uinput::set_evbit, int{ev_key}}, std::pair{Uinput::set_keybit, int{key_leftctrl}},
                                     std::pair{Uinput::set_keybit, int{key_v}}})
    if (auto done = os.uinput(*file, request, arg); !done) return std::unexpected(done.error());
  const auto record = setup_record();
  if (auto done = os.write(*file, record.data(), record.size()); !done) return std::unexpected(done.error());
  if (auto done = os.uinput(*file, Uinput::dev_create, 0); !done) return std::unexpected(done.error());
  // The desktop needs time to find and open the new device; keys typed before that would not reach
  // it.
  pauses.sleep(300);
  return Keyboard{std::move(*file)};
}

void release_keyboard(Os& os, Keyboard& keyboard) {
  // The file is cleared at the end, so a second call does nothing.
  if (!keyboard.file) return;
  (void)write_event(os, keyboard.file, ev_key, key_v, 0);
  (void)write_event(os, keyboard.file, ev_key, key_leftctrl, 0);
  (void)write_event(os, keyboard.file, ev_syn, syn_report, 0);
  (void)os.uinput(keyboard.file, Uinput::dev_destroy, 0);
  keyboard.file = Fd();
}

std::expected<void, std::string> paste(Os& os, std::string_view number, bool allowed, Devices& devices,
                                       std::optional<Keyboard>& keyboard, const FreshCheck& check,
                                       const Send& send, const Pauses& pauses) {
  const std::string refused = "refused " + std::string(number);
  // A device whose keys cannot be read keeps its last known state; the
  // paste is refused, since nothing says no key is held there.
  bool unknown = false;
  // Each readable device is refreshed even when the paste will be refused, so later modifier
  // reports start from the true state.
  for (auto& [path, d] : devices) {
    if (auto keys = os.held_keys(d.file))
      d.keys = *keys;
    else
      unknown = true;
  }
  if (!allowed || unknown) return send(refused);
  // A key the user holds would join the keystroke: Shift would turn it into Ctrl+Shift+V.
  for (const auto& [path, d] : devices)
    if (any_held(d.keys)) return send(refused);
  // Asked last, after the local checks, so the answer is as recent as possible when typing starts.
  const auto fresh = check();
  if (!fresh || !*fresh) return send(refused);
  if (!keyboard || !keyboard->file) return std::unexpected("no virtual keyboard");
  // Ctrl goes down first and up last, so V is never seen alone. Each step has its own report and a
  // 20 ms pause, at least 80 ms in all.
  for (const auto& [code, value] : {std::pair{key_leftctrl, 1}, std::pair{key_v, 1}, std::pair{key_v, 0},
                                    std::pair{key_leftctrl, 0}}) {
    if (auto done = write_event(os, keyboard->file, ev_key, static_cast<std::uint16_t>(code), value); !done)
      return done;
    if (auto done = write_event(os, keyboard->file, ev_syn, syn_report, 0); !done) return done;
    pauses.sleep(20);
  }
  return send("pasted " + std::string(number));
}

}  // namespace nupi_input
