/*
 * Gets permission for synthetic input on Linux and, on Wayland, pastes through a helper process
 * started with pkexec. allow_with runs the desktop's steps, starts the helper, waits for its
 * "ready", puts it in the shared slot and leaves a detached thread in allow_after reading its
 * lines. That thread updates the broker's flags, hands paste verdicts to paste_wayland and passes
 * each line to the event sink. stop_broker raises an epoch counter, by which an allow still under
 * way finds that it was overtaken and installs nothing.
 */
#include "linux_broker.hpp"

#include "device_facts.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <variant>

namespace linux_input {
namespace {

using namespace std::chrono_literals;

// Guards the slot, and also makes the epoch check and the installation one step against
// stop_broker.
std::mutex broker_mu;
std::shared_ptr<Broker> broker_slot;
// Raised by each stop. Work that began under an older value stays silent and does not install its
// broker.
std::atomic<std::uint64_t> epoch_now{0};
std::atomic<std::uint64_t> next_paste{0};

std::mutex failure_mu;
std::function<void(const std::string&)> failure;

// The paste replies: filled by allow_after, taken by the paste.
struct Replies {
  std::mutex rx;  // held for a whole paste: pastes go one at a time
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
};
Replies& replies() {
  static Replies r;
  return r;
}

// Held while the sink runs, so once events(nullptr) returns no call to the old sink is in
// progress. A sink must not call events or emit itself, as that would lock this mutex twice.
std::mutex events_mu;
std::function<void(const std::string&)> events_sink;

void report(const std::string& text) {
  std::fprintf(stderr, "Linux input: %s\n", text.c_str());
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(failure_mu);
    f = failure;
  }
  if (f) f(text);
}

}  // namespace

// Reads a decimal number of at most 32 bits. "+5" gives 5; "+", an empty text, a space or any
// other sign gives nothing.
std::optional<std::uint32_t> parse_mods(std::string_view number) {
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the text is:
    // 4294967295 passes, 4294967296 does not.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Applies one helper line to the flags. "lost" clears only the modifiers, "suspended" also
// withdraws readiness until the next "ready", and other lines change nothing. A modifier number
// that cannot be read leaves the old value.
void observe(std::atomic<bool>& ready, std::atomic<std::uint32_t>& mods, std::string_view line) {
  if (line.starts_with("mods ")) {
    if (const auto n = parse_mods(line.substr(5))) mods.exchange(*n);
  } else if (line == "ready") {
    ready.exchange(true);
  } else if (line == "lost") {
    mods.exchange(0);
  } else if (line == "suspended") {
    ready.exchange(false);
    mods.exchange(0);
  }
}

void events(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(events_mu);
  events_sink = std::move(sink);
}

void emit(const std::string& line) {
  std::lock_guard lock(events_mu);
  if (events_sink) events_sink(line);
}

// The returned pointer keeps the broker alive for its user even if the slot is emptied meanwhile.
// It also counts as a holder, so the reader thread goes on until it is released.
std::shared_ptr<Broker> current_broker() {
  std::lock_guard lock(broker_mu);
  return broker_slot;
}

bool install_broker(std::shared_ptr<Broker> broker, std::uint64_t epoch) {
  // Declared before the lock and so destroyed after it: ending a replaced broker does not happen
  // with the mutex held.
  std::shared_ptr<Broker> old;
  std::lock_guard lock(broker_mu);
  if (epoch_now.load() != epoch) return false;
  old = std::exchange(broker_slot, std::move(broker));
  return true;
}

void stop_broker() {
  // The inbox goes first: the reader's last "lost" then reaches nobody.
  events(nullptr);
  std::shared_ptr<Broker> old;
  std::lock_guard lock(broker_mu);
  // Raised under the lock, so a competing install either sees the new value and gives up, or was
  // already in the slot and is taken out here.
  epoch_now.fetch_add(1);
  old = std::move(broker_slot);
  // `old` is released after the lock: the broker ends once its reader
  // lets go of it too.
}

std::uint64_t allow_epoch() { return epoch_now.load(); }

void set_failure(std::function<void(const std::string&)> f) {
  std::lock_guard lock(failure_mu);
  // The first callback stays; later ones are ignored.
  if (!failure) failure = std::move(f);
}

// The reader thread's body. Its own pointer keeps the process and its channel alive, and it ends
// when it is the last holder or the helper's output ends.
void allow_after(std::shared_ptr<Broker> broker, std::uint64_t epoch) {
  bool failed = false;
  Lines* lines = nullptr;
  {
    // Held only to fetch the channel, which lives inside the broker and so outlasts the loop.
    std::lock_guard lock(broker->process_mu);
    lines = &broker->process.lines();
  }
  for (;;) {
    // The channel has its own lock: waiting on it keeps the process lock
    // free for a paste's send, and a line wakes this thread at once. The
    // wait is bounded by the 4 ms poll that notices the last holder.
    const Lines::Got got = lines->recv_timeout(4ms);
    if (auto* line = std::get_if<std::string>(&got)) {
      const std::string& l = *line;
      if (l.starts_with("failed ")) {
        broker->ready.exchange(false);
        // Remembered so that the end of output after a reported failure is not reported a second
        // time.
        failed = true;
        if (epoch_now.load() == epoch) report(l.substr(7));
      } else if (l.starts_with("unavailable ")) {
        if (epoch_now.load() == epoch) report("Linux could not confirm the active desktop: " + l.substr(12));
      }
      // The flags change before the line is passed on, so a sink that looks at the broker sees the
      // new state.
      observe(broker->ready, broker->mods, l);
      if (l.starts_with("pasted ") || l.starts_with("refused ")) {
        auto& r = replies();
        {
          std::lock_guard lock(r.mu);
          r.lines.push_back(l);
        }
        r.cv.notify_all();
      }
      emit(l);
      continue;
    }
    if (std::holds_alternative<Lines::Empty>(got)) {
      // The count is looked at only when no line came within the wait, so lines already queued are
      // dealt with first.
      if (broker.use_count() == 1) break;
      continue;
    }
    // The broker's output ended.
    if (!failed && epoch_now.load() == epoch && broker.use_count() > 1)
      report("The Linux input helper stopped unexpectedly");
    break;
  }
  broker->ready.exchange(false);
  emit("lost");
}

std::expected<void, std::string> paste_wayland(const CommitStep& commit) {
  auto broker = current_broker();
  if (!broker) return std::unexpected("allow Linux dictation first");
  const auto started = std::chrono::steady_clock::now();
  // The shortcut that started the paste may still be held down, and its modifiers would mix with
  // the pasted keys. Waits up to 500 ms for their release, looking every 8 ms.
  while (broker->mods.load() != 0 && std::chrono::steady_clock::now() - started <= 500ms)
    std::this_thread::sleep_for(8ms);
  if (!broker->ready.load() || broker->mods.load() != 0)
    return std::unexpected("the desktop is locked or a modifier is still held");
  auto& r = replies();
  std::lock_guard pasting(r.rx);
  {
    // Late answers of earlier pastes.
    std::lock_guard lock(r.mu);
    // Done before the new request is sent, so its own answer cannot be thrown away.
    r.lines.clear();
  }
  // Called after all the waiting and directly before the request, because the text field may have
  // changed in the meantime. If it declines, nothing is sent.
  if (!commit()) return std::unexpected("the text field changed while waiting for key release");
  // Numbers start at 1, as fetch_add returns the value before the addition. The helper's answer
  // carries the number back.
  const auto n = next_paste.fetch_add(1) + 1;
  {
    std::lock_guard lock(broker->process_mu);
    if (auto sent = broker->process.send("paste " + std::to_string(n)); !sent) return std::unexpected(sent.error());
  }
  std::unique_lock lock(r.mu);
  const bool got = r.cv.wait_for(lock, 600ms, [&] { return !r.lines.empty(); });
  // For paste 5 only "pasted 5" is success. "refused 5" or 600 ms without a line ends in the error
  // below.
  if (got && r.lines.front() == "pasted " + std::to_string(n)) {
    r.lines.pop_front();
    return {};
  }
  return std::unexpected("Linux refused the paste; the words are kept in dictations");
}

namespace {

std::atomic<bool> asking{false};

}  // namespace

std::vector<std::string> broker_command() {
  std::string pkexec = "/usr/bin/pkexec", program = "/usr/libexec/nupi-input";
#ifdef NUPI_TESTING
  // A variable that is set but empty is ignored and the installed path stays.
  if (const char* p = std::getenv("NUPI_TEST_INPUT_PKEXEC"); p && *p) pkexec = p;
  if (const char* p = std::getenv("NUPI_TEST_INPUT_BROKER"); p && *p) program = p;
#endif
  return {pkexec, program};
}

// Returns true once input is allowed, false when a stop overtook the request, and an error when a
// step or the helper failed.
std::expected<bool, std::string> allow_with(bool enable_extensions, const AllowSteps& steps) {
  // Read before any step runs, so a stop at any later point shows up as a difference.
  const auto epoch = epoch_now.load();
  const bool gnome = steps.gnome();
  if (enable_extensions && gnome)
    if (auto done = steps.enable_user_extensions(); !done) return std::unexpected(done.error());
  if (gnome)
    if (auto done = steps.enable_focus(); !done) return std::unexpected(done.error());
  if (epoch_now.load() != epoch) return false;
  // Without Wayland, or with permission already there, no helper is needed and only the
  // accessibility step remains.
  if (steps.session_type() != "wayland" || steps.permitted()) {
    if (auto done = steps.accessibility(); !done) return std::unexpected(done.error());
    return true;
  }
  if (asking.exchange(true)) return std::unexpected("input permission is already being asked for");
  // Resets the flag on every way out. It is created after the exchange, so a refused second call
  // does not clear the flag of the first.
  struct Clear {
    ~Clear() { asking = false; }
  } clear;
  auto process = Process::start(broker_command());
  if (!process) return std::unexpected(process.error());
  // Long enough for a person to answer the authentication prompt. A timeout and a helper that
  // exits without a word both count as not granted.
  const auto first = process->lines().recv_timeout(std::chrono::seconds(120));
  const auto* line = std::get_if<std::string>(&first);
  if (!line) return std::unexpected("Linux input permission was not granted");
  if (*line == "ready") {
    if (epoch_now.load() != epoch) return false;
    if (auto done = steps.accessibility(); !done) return std::unexpected(done.error());
    auto broker = std::make_shared<Broker>(std::move(*process));
    // Set by hand because the "ready" line was consumed here and the reader thread will not see
    // it.
    broker->ready = true;
    if (!install_broker(broker, epoch)) return false;
    // The thread gets its own pointer to the broker, the one that remains when everyone else has
    // let go.
    std::thread(allow_after, broker, epoch).detach();
    return true;
  }
  if (line->starts_with("failed ")) return std::unexpected(line->substr(7));
  return std::unexpected("Linux input permission was refused");
}

namespace {

std::mutex steps_mu;

struct DesktopSteps {
  AllowSteps steps;
  std::function<bool()> focus_ready;
};

// Until a desktop sets its own steps, the enabling steps succeed without doing anything and focus
// counts as ready.
DesktopSteps& desktop_steps() {
  static DesktopSteps d{
      {.gnome = [] { return false; },
       .enable_user_extensions = [] { return std::expected<void, std::string>{}; },
       .enable_focus = [] { return std::expected<void, std::string>{}; },
       .session_type = [] { return session_type(); },
       .accessibility = [] { return std::expected<void, std::string>{}; },
       .permitted = [] { return permitted(); }},
      [] { return true; }};
  return d;
}

}  // namespace

void set_desktop_steps(AllowSteps steps, std::function<bool()> focus_ready) {
  std::lock_guard lock(steps_mu);
  // An empty step would throw when called, so a caller that leaves this one out gets the real
  // check.
  if (!steps.permitted) steps.permitted = [] { return permitted(); };
  desktop_steps() = {std::move(steps), std::move(focus_ready)};
}

std::expected<bool, std::string> allow(bool enable_extensions) {
  AllowSteps steps;
  {
    std::lock_guard lock(steps_mu);
    // Copied so that the steps run without the lock. The default permitted step takes the same
    // mutex and would otherwise block forever.
    steps = desktop_steps().steps;
  }
  return allow_with(enable_extensions, steps);
}

bool permitted() {
  std::function<bool()> focus;
  {
    std::lock_guard lock(steps_mu);
    focus = desktop_steps().focus_ready;
  }
  return permitted_from(focus(), input_ready(session_type()));
}

bool input_ready(const std::string& session_type) {
  // Other session types need no helper, so input counts as ready there even with an empty slot.
  if (session_type != "wayland") return true;
  std::lock_guard lock(broker_mu);
  return broker_slot && broker_slot->ready.load();
}

// Both parts are required. When one is absent and NUPI_INPUT_TRACE is set, even to an empty text,
// both values go to stderr to show which one is holding things up.
bool permitted_from(bool focus, bool input) {
  const bool yes = focus && input;
  if (!yes && std::getenv("NUPI_INPUT_TRACE"))
    std::fprintf(stderr, "Linux input readiness: focus=%s input=%s\n", focus ? "true" : "false",
                 input ? "true" : "false");
  return yes;
}

}  // namespace linux_input
