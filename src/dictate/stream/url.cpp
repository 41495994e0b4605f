// A WebSocket address split into what the connection needs. Kept apart from
// the socket code, which the parsers' fuzz build leaves out.
#include <cctype>
#include <string>
#include <string_view>

#include "dictate/stream/socket.hpp"

namespace dictate::stream {

std::expected<Target, std::string> split_url(std::string_view url) {
  Target t;
  std::string_view rest;
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  if (lower_starts("wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (lower_starts("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("invalid URL: the scheme is not ws or wss"));
  }
  // Cut before the authority is looked for, so a slash or question mark inside the fragment cannot
  // end it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  t.authority = std::string(rest.substr(0, end));
  std::string path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (path.empty() || path[0] == '?') path.insert(0, "/");
  t.path = std::move(path);
  for (unsigned char c : t.authority + t.path)
    if (c <= 32 || c == 127) return std::unexpected(std::string("invalid URL: it holds a space or a control character"));
  if (t.authority.find('@') != std::string::npos)
    return std::unexpected(std::string("invalid URL: user information is not supported"));
  std::string_view a = t.authority;
  std::string_view port;
  // The colons inside a bracketed IPv6 address are not port separators. The host loses its
  // brackets while the authority keeps them.
  if (a.starts_with("[")) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid URL: invalid IPv6 address"));
    t.host = std::string(a.substr(1, close - 1));
    auto after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(std::string("invalid URL: invalid IPv6 address"));
      port = after.substr(1);
    }
  } else if (auto c = a.rfind(':'); c != std::string_view::npos) {
    t.host = std::string(a.substr(0, c));
    port = a.substr(c + 1);
  } else {
    t.host = std::string(a);
  }
  if (t.host.empty()) return std::unexpected(std::string("invalid URL: empty host"));
  if (!port.empty()) {
    unsigned long n = 0;
    for (char c : port) {
      // Checking the bound after each digit keeps n at 655359 or less, so a long run of digits
      // cannot overflow it.
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned long>(c - '0')) > 65535)
        return std::unexpected(std::string("invalid URL: invalid port number"));
    }
    t.port = std::string(port);
  } else {
    t.port = t.tls ? "443" : "80";
  }
  return t;
}

}  // namespace dictate::stream
