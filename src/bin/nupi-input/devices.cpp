/*
 * Keeps a map of watched evdev devices in step with the device folder and turns their key events
 * into report lines. scan drops vanished entries and lets examine admit new ones; read_step then
 * drains each queue, updates the held-key sets and sends what changed. The map and last_mods
 * belong to the caller and carry the state from call to call. scan itself sends no mods line: a
 * modifier that went with a removed device is noticed by the next read_step, which compares the
 * combined mask with last_mods.
 */
#include "devices.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace nupi_input {
namespace {

// Replaces bytes that are not UTF-8 and drops trailing NULs, as a name is
// compared.
std::string name_text(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

// The rest of the first "E:ID_SEAT=" line of a udev record, if any.
std::optional<std::string> seat_of(std::string_view record) {
  constexpr std::string_view key = "E:ID_SEAT=";
  while (!record.empty()) {
    const auto end = record.find('\n');
    auto line = record.substr(0, end);
    // Only a line that ended in a newline loses its carriage return: "E:ID_SEAT=seat1\r\n" gives
    // "seat1", while an unterminated last line keeps it.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    if (end == std::string_view::npos) break;
    record.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Mouse buttons start at code 272, so a device that offers only those is not a keyboard here.
bool keyboard_caps(const Keys& caps) {
  for (unsigned c = 1; c <= 255; ++c)
    if (held(caps, c)) return true;
  return false;
}

// An early return closes the file through Fd and leaves the path out of the map, which is what
// makes the next scan try it again.
std::optional<Device> examine(Os& os, const std::filesystem::path& path) {
  auto file = os.open_device(path);
  if (!file) return std::nullopt;
  if (auto name = os.device_name(*file); name && name_text(*name) == own_keyboard_name) return std::nullopt;
  const auto numbers = os.device_numbers(*file);
  if (!numbers) return std::nullopt;
  const auto record = os.udev_record(numbers->first, numbers->second);
  if (!record) return std::nullopt;
  // A record without a seat line counts as seat0, udev's default seat; only a different seat
  // excludes the device.
  if (const auto seat = seat_of(*record); seat && *seat != "seat0") return std::nullopt;
  // evdev reports changes only, so a key already down at opening has to be fetched here to be
  // counted.
  const auto keys = os.held_keys(*file);
  if (!keys) return std::nullopt;
  const auto caps = os.key_capabilities(*file);
  if (!caps) return std::nullopt;
  Device d;
  d.keys = *keys;
  d.file = std::move(*file);
  d.keyboard = keyboard_caps(*caps);
  return d;
}

// Sends the loss lines of a device whose state goes from `before` to
// `after`; a keyboard with nothing held before says nothing when it goes.
std::expected<void, std::string> send_loss(const Send& send, const Device& d, const Keys& before, const Keys& after) {
  for (const auto& line : loss_messages(d.keyboard, before, after))
    if (auto sent = send(line); !sent) return sent;
  return {};
}

// Two devices may hold the same modifier; letting one go leaves the mask as it was, and nothing is
// sent.
std::expected<void, std::string> send_mods(const Send& send, std::uint32_t now, std::uint32_t& last_mods) {
  if (now == last_mods) return {};
  last_mods = now;
  return send("mods " + std::to_string(now));
}

}  // namespace

void scan(Os& os, Devices& devices, const Send& send) {
  const auto names = os.list_inputs();
  // An unreadable folder leaves the map alone instead of treating every device as gone.
  if (!names) return;
  // The set answers the lookups below; the vector keeps the listing's order without duplicates.
  std::set<std::filesystem::path> listed;
  std::vector<std::filesystem::path> order;
  for (const auto& name : *names) {
    if (!name.starts_with("event")) continue;
    const auto path = os.input_path(name);
    if (listed.insert(path).second) order.push_back(path);
  }
  for (auto it = devices.begin(); it != devices.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    if (!it->second.keyboard || any_held(it->second.keys)) (void)send_loss(send, it->second, it->second.keys, Keys{});
    // Erasing closes the file and yields the next entry, so the loop never steps on from a removed
    // one.
    it = devices.erase(it);
  }
  for (const auto& path : order) {
    // A device already watched keeps its open file and tracked keys.
    if (devices.contains(path)) continue;
    if (auto d = examine(os, path)) devices.emplace(path, std::move(*d));
  }
}

std::uint32_t modifiers(const Devices& devices) {
  std::uint32_t mods = 0;
  for (const auto& [path, d] : devices) mods |= modifiers_of(d.keys);
  return mods;
}

std::expected<void, std::string> read_step(Os& os, Devices& devices, std::uint32_t& last_mods, const Send& send) {
  // A device lost in this step still counts with its state before the loss
  // until the step ends.
  std::vector<std::pair<std::filesystem::path, Keys>> lost;
  // Without the lost states, Ctrl held on a keyboard unplugged in this step would vanish from the
  // mask while another device's events are still being reported.
  const auto counted = [&] {
    std::uint32_t mods = modifiers(devices);
    for (const auto& [path, keys] : lost) mods |= modifiers_of(keys);
    return mods;
  };
  for (auto& [path, d] : devices) {
    for (;;) {
      Event e;
      const auto got = os.read_event(d.file, e);
      if (got == ReadResult::would_block) break;
      if (got == ReadResult::lost) {
        if (!d.keyboard || any_held(d.keys))
          if (auto sent = send_loss(send, d, d.keys, Keys{}); !sent) return sent;
        // The state is copied before it is cleared, since counted adds the lost list itself. The
        // entry stays in the map until after the loop, because erasing it here would break the
        // iteration.
        lost.emplace_back(path, d.keys);
        d.keys = Keys{};
        break;
      }
      // The kernel's queue overflowed, so the tracked keys may be stale. They are replaced by the
      // device's current state, and keys released unseen are told as losses; a failed query counts
      // as nothing held.
      if (e.type == ev_syn && e.code == syn_dropped) {
        const Keys now = os.held_keys(d.file).value_or(Keys{});
        if (auto sent = send_loss(send, d, d.keys, now); !sent) return sent;
        d.keys = now;
        d.dropped = true;
        continue;
      }
      // Events up to and including the next report belong to a torn packet and are skipped; the
      // state is then read once more to take in what they changed.
      if (d.dropped) {
        if (e.type == ev_syn && e.code == syn_report) {
          d.keys = os.held_keys(d.file).value_or(Keys{});
          d.dropped = false;
        }
        continue;
      }
      // Value 2 is autorepeat and changes no state; evdev's key codes end at 767.
      if (e.type != ev_key || e.value == 2 || e.code >= 768) continue;
      set_held(d.keys, e.code, e.value != 0);
      // This comes before the event's own line, so a mask changed earlier by a scan or a resync is
      // known to the reader first.
      if (auto sent = send_mods(send, counted(), last_mods); !sent) return sent;
      // A code in this range that has no button number says nothing and does not fall through to
      // "other".
      if (e.code >= 272 && e.code <= 287) {
        if (e.value == 0 || e.value == 1)
          if (const auto button = button_of(e.code))
            if (auto sent = send("mouse " + std::to_string(*button) + " " + std::to_string(e.value)); !sent) return sent;
      } else if (modifier_bit(e.code) == 0 && e.value == 1) {
        // The line carries no code: the reader learns that some key went down, not which one.
        if (auto sent = send("other"); !sent) return sent;
      }
    }
  }
  for (const auto& [path, keys] : lost) devices.erase(path);
  // With the lost devices erased, their modifiers leave the mask here.
  return send_mods(send, modifiers(devices), last_mods);
}

}  // namespace nupi_input
