/*
 * Appends named time marks, one JSON line each, to the file an environment variable names, and
 * does nothing when that is unset or cannot be opened. Native code calls mark, while page_mark
 * takes messages in the form the page script posts; both end in write_mark. Times from either side
 * are stored as microseconds since the Unix epoch, so they can be compared within one file. The
 * first use settles the file for the life of the process.
 */
#include "shell/start_marks.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/records.hpp"

namespace shell::start_marks {
namespace {

long long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000LL + ts.tv_nsec / 1000;
}

// Opened once; every mark is one write of one line, so marks from several
// threads never interleave.
int marks_fd() {
  static const int fd = [] {
    const char* path = std::getenv(std::string(ENV).c_str());
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

void write_mark(const std::string& name, long long at_us) {
  const int fd = marks_fd();
  if (fd < 0) return;
  const std::string line = nlohmann::json{{"mark", name}, {"at_us", at_us}}.dump() + "\n";
  static std::mutex mu;
  std::lock_guard lock(mu);
  (void)!::write(fd, line.data(), line.size());
}

// The earliest a program of ours can note: after the loader, before main.
__attribute__((constructor)) void process_start() {
  if (on()) write_mark("process-start", now_us());
}

}  // namespace

bool on() { return marks_fd() >= 0; }

void mark(std::string_view name, std::string_view detail) {
  if (!on()) return;
  std::string text(name);
  // mark("window", "main") is written as window:main.
  if (!detail.empty()) text.append(":").append(detail);
  write_mark(text, now_us());
}

void page_mark(std::string_view message) {
  if (!on()) return;
  const auto parsed = base::records::parse(message);
  if (!parsed) return;
  const auto& j = *parsed;
  if (!j.is_object() || !j.contains("mark") || !j["mark"].is_string() || !j.contains("at") || !j["at"].is_number())
    return;
  const double at = j["at"].get<double>();
  // Only finite times above zero go on. The page counts in milliseconds, so 1700000000000.5 is
  // stored as 1700000000000500.
  if (!std::isfinite(at) || at <= 0) return;
  // The page's own marks are told apart from the native ones.
  write_mark("page:" + j["mark"].get<std::string>().substr(0, 64), static_cast<long long>(at * 1000.0));
}

// Works only in the top frame at /index.html. timeOrigin plus performance.now() is epoch time in
// milliseconds, the unit page_mark expects. The observer watches the attribute as well as new
// nodes, because the element may exist before its screen is named, and it disconnects at the first
// name so that the landing marks are sent once.
const char* page_script() {
  return R"JS((() => {
  if (window.top !== window || location.pathname !== '/index.html') return;
  const send = (mark, at) => {
    try { window.webkit.messageHandlers.nupiStartMarks.postMessage(JSON.stringify({ mark, at })); } catch (e) {}
  };
  const now = () => performance.timeOrigin + performance.now();
  send('navigation-start', performance.timeOrigin);
  document.addEventListener('DOMContentLoaded', () => send('dom-content-loaded', now()), { once: true });
  // The landing screen is the first screen the shell names; the frame that
  // shows it is drawn before the second animation frame after it.
  const landed = () => {
    const s = document.querySelector('.shell[data-screen]');
    return s && s.dataset.screen ? s.dataset.screen : null;
  };
  const seen = new MutationObserver(() => {
    const name = landed();
    if (name === null) return;
    seen.disconnect();
    send('landing-shown:' + name, now());
    requestAnimationFrame(() => requestAnimationFrame(() => send('landing-painted:' + name, now())));
  });
  seen.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-screen'] });
})();)JS";
}

}  // namespace shell::start_marks
