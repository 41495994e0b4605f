#pragma once
// Facts about the machine for the reports: the system and sound-server
// line, and the seconds since boot.

#include <optional>
#include <string>
#include <string_view>

namespace capture::linux::machine {
// "Debian GNU/Linux 12 (bookworm) · pulseaudio 16.1"; never fails.
std::string os();
}  // namespace capture::linux::machine

namespace capture::linux_way {
std::string os_words(std::string_view os_release, std::string_view server_name, std::string_view server_version);
// The first number of /proc/uptime's text.
std::optional<double> uptime(std::string_view text);
}  // namespace capture::linux_way
