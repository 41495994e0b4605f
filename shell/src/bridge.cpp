// The page side of the invoke channel and of events, injected into the top
// frame of every window before any page script runs.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "app_impl.hpp"

namespace shell {

// Returns 16 random bytes as 32 lowercase hex digits. bridge_script embeds such a token in the
// page, and the script sends it back with every invoke.
std::string random_token() {
  std::array<unsigned char, 16> raw{};
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Only a full 16-byte read counts. After a short or failed one the whole array is filled again
    // from std::random_device.
    ok = ::read(fd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
    ::close(fd);
  }
  if (!ok) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Packs each three bytes into 24 bits and emits them as four 6-bit digits, padding the last group
// with '='. The single byte 4D gives "TQ==", and 4D 61 gives "TWE=". The page unpacks this with
// atob.
std::string base64_encode(const Bytes& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, since the unsigned subtraction would wrap for input
  // shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain here; the missing low bits count as zero.
  if (i < b.size()) {
    unsigned v = b[i] << 16;
    if (i + 1 < b.size()) v |= b[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "scheme://host[:port]" of a URI, lower-cased scheme and host; "" when the
// URI has no host part (data:, about:, blob: of another origin...).
std::string origin_of(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, end));
  if (host.find('@') != std::string::npos) return {};  // no user info in our origins
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return {};
  return scheme + "://" + host;
}

// The script does nothing on another origin or when already installed. Its invoke reads the reply
// by key: err is thrown, b64 and fetch become a Uint8Array, and otherwise ok is returned. An event
// with a null target reaches every listener of that name; a listener without a target also hears
// those aimed at its own window label. dispatch walks a copy of the listeners but checks each is
// still registered, so a handler may call off for itself or others during delivery.
std::string bridge_script(const std::string& label, const std::string& token) {
  // Dumped as JSON, the three values arrive in the script as quoted and escaped string literals.
  Json l = label, t = token, o = std::string(ORIGIN);
  // This is a fmt format string, so each literal brace of the script has to be doubled; {0}, {1}
  // and {2} are the label, token and origin.
  return fmt::format(R"JS((() => {{
  if (location.origin !== {2} || window.__NUPI_IPC__) return;
  const label = {0}, token = {1};
  const channel = window.webkit.messageHandlers.nupi;
  const text = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));
  async function invoke(cmd, args) {{
    let raw;
    try {{
      raw = await channel.postMessage(JSON.stringify({{ cmd, args: args ?? {{}}, token }}));
    }} catch (e) {{
      throw text(e);
    }}
    const r = JSON.parse(raw);
    if ('err' in r) throw r.err;
    if ('b64' in r) {{
      const s = atob(r.b64);
      const u = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
      return u;
    }}
    if ('fetch' in r) {{
      let resp;
      try {{
        resp = await fetch(r.fetch, {{ cache: 'no-store' }});
      }} catch (e) {{
        throw text(e);
      }}
      if (!resp.ok) throw await resp.text();
      return new Uint8Array(await resp.arrayBuffer());
    }}
    return r.ok;
  }}
  const listeners = new Map();
  let next = 1;
  function on(event, target, handler) {{
    const id = next++;
    listeners.set(id, {{ event, target: target ?? null, handler }});
    return id;
  }}
  function off(id) {{
    listeners.delete(id);
  }}
  function dispatch(event, payload, target) {{
    for (const [id, l] of [...listeners]) {{
      if (l.event !== event || !listeners.has(id)) continue;
      const hears = target === null || (l.target === null ? target === label : l.target === target);
      if (!hears) continue;
      try {{
        l.handler({{ event, target, payload, id }});
      }} catch (e) {{
        console.error('[nupi] event handler failed:', event, e);
      }}
    }}
  }}
  // The drag region: a press moves the window, a double press maximises it.
  document.addEventListener('mousedown', (e) => {{
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-nupi-drag-region]')) return;
    if (e.target.closest('button, a, input, select, textarea, [contenteditable], [data-nupi-no-drag]')) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, {{}}).catch(() => {{}});
  }}, true);
  Object.defineProperty(window, '__NUPI_IPC__', {{
    value: Object.freeze({{ label, invoke, on, off, dispatch }}),
    writable: false,
    configurable: false,
  }});
}})();
)JS",
                     l.dump(), t.dump(), o.dump());
}

}  // namespace shell
