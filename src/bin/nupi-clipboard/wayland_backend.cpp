/*
 * Runs the request loop: a reader thread queues input lines, and the main thread takes them one at
 * a time, checks each deadline, performs the operation and writes one reply. A borrow saves the
 * current clipboard in a lease and offers the text together with a token. Ending the lease puts
 * the saved content back if that token is still on the clipboard. A second thread shares the
 * atomic deadline, which is armed around Wayland work and ends the process when it passes.
 */
#include "wayland_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "protocol.hpp"
#include "wayland_client.hpp"

namespace clipboard_wayland {
namespace {

constexpr std::size_t MAX_FORMATS = 128;
// 8 MiB for all saved formats together, not for each one.
constexpr std::size_t MAX_PRESERVED = 8'388'608;
constexpr std::size_t MAX_TOKEN = 256;
// A fresh loan lasts 3 seconds; a commit replaces that with 30 seconds from the commit.
constexpr std::uint64_t LEASE_MS = 3000;
constexpr std::uint64_t COMMITTED_MS = 30'000;
// Time allowed for ending a lease when no request, and so no request deadline, is behind it.
constexpr std::uint64_t ENDING_MS = 1000;
constexpr auto TURN = std::chrono::milliseconds(8);

// The expiry is on the same monotonic millisecond clock as the request deadlines.
struct Lease {
  std::string token;
  Offer preserved;
  std::uint64_t expiry;
  bool committed;
};

// 0 = disarmed, else a monotonic deadline in milliseconds.
std::atomic<std::uint64_t> deadline{0};

// A Wayland call stuck past its deadline ends the helper: the requester
// sees its output end instead of waiting on a hung compositor.
[[noreturn]] void watchdog() {
  for (;;) {
    std::this_thread::sleep_for(TURN);
    const std::uint64_t d = deadline.load();
    if (d == 0) continue;
    timespec ts{};
    // A clock that can't be read counts as a passed deadline. _exit runs no destructors or exit
    // handlers, which could block on the same stuck call.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 ||
        static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000 >= d)
      _exit(2);
  }
}

// 0 means disarmed, so a deadline of 0 is stored as 1 and still fires.
void arm(std::uint64_t at) { deadline.exchange(at == 0 ? 1 : at); }
void disarm() { deadline.exchange(0); }
// A failed clock reads as 0, which is below any lease expiry, so the loop then doesn't expire the
// lease.
std::uint64_t now_ms() { return clipboard::monotonic_ms().value_or(0); }

bool holds(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::expected<Offer, std::string> snapshot() {
  auto types = clipboard_wayland::types();
  if (!types) return std::unexpected(types.error());
  if (types->size() > MAX_FORMATS) return std::unexpected("too many clipboard formats to preserve");
  // These X11 selection targets are questions or commands to the owner, not content that could be
  // put back.
  static const char* const skipped[] = {"DELETE",       "TARGETS",         "MULTIPLE",        "TIMESTAMP",
                                        "SAVE_TARGETS", "INSERT_PROPERTY", "INSERT_SELECTION"};
  Offer kept;
  std::size_t total = 0;
  for (const auto& type : *types) {
    if (std::find(std::begin(skipped), std::end(skipped), type) != std::end(skipped)) continue;
    // Each format gets what the earlier ones left: after 8,000,000 bytes the next may have
    // 388,608. read fails above its limit, so the subtraction can't wrap.
    auto bytes = read(type, MAX_PRESERVED - total);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    kept.emplace_back(type, std::move(*bytes));
  }
  return kept;
}

// The slot is emptied before any call that can fail, so a lease is ended once and not retried. A
// committed lease without confirmation leaves the clipboard as it is; the other cases restore it.
std::expected<void, std::string> finish(std::optional<Lease>& slot, bool confirmed) {
  if (!slot) return {};
  Lease lease = std::move(*slot);
  slot.reset();
  if (lease.committed && !confirmed) return {};
  auto types = clipboard_wayland::types();
  if (!types) return std::unexpected(types.error());
  // No lease target, or below a different token, means something else is on the clipboard now, and
  // restoring would overwrite it.
  if (!holds(*types, clipboard::LEASE_TARGET)) return {};
  auto token = read(std::string(clipboard::LEASE_TARGET), MAX_TOKEN);
  if (!token) return std::unexpected(token.error());
  if (*token != lease.token) return {};
  return own(lease.preserved);
}

Offer text_offer(const std::string& text) {
  return {{"text/plain;charset=utf-8", text}, {"text/plain", text}, {"UTF8_STRING", text}};
}

std::string lend(std::optional<Lease>& slot, const clipboard::Request& r, bool borrow) {
  // An uncommitted earlier loan is given back first; otherwise the snapshot would save its text as
  // the content to preserve.
  if (auto f = finish(slot, false); !f) return f.error();
  if (!r.text) return "missing clipboard text";
  if (r.text->size() > clipboard::MAX_TEXT) return "dictation is too large for the clipboard";
  Offer preserved;
  if (borrow) {
    auto got = snapshot();
    if (!got) return got.error();
    preserved = std::move(*got);
  }
  // Tested again because the snapshot may have used up the time since the first check.
  if (!clipboard::alive(r, clipboard::monotonic_ms())) return "clipboard request expired";
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::string token = clipboard::lease_token(getpid(), ts.tv_sec, ts.tv_nsec);
  Offer offer = text_offer(*r.text);
  if (borrow) offer.emplace_back(std::string(clipboard::LEASE_TARGET), token);
  if (auto o = own(offer); !o) return o.error();
  // Filled only once the offer is set, so a failed borrow leaves no lease behind.
  if (borrow) slot = Lease{token, std::move(preserved), now_ms() + LEASE_MS, false};
  return {};
}

// A refused commit keeps the lease and its old expiry. Borrowed at 10,000, it runs to 13,000; a
// commit at 12,500 moves that to 42,500.
std::string commit(std::optional<Lease>& slot, const clipboard::Request& r) {
  if (!slot) return "clipboard lease expired";
  auto types = clipboard_wayland::types();
  if (!types) return types.error();
  if (holds(*types, clipboard::LEASE_TARGET)) {
    auto token = read(std::string(clipboard::LEASE_TARGET), MAX_TOKEN);
    if (!token) return token.error();
    const auto now = clipboard::monotonic_ms();
    if (*token == slot->token && clipboard::alive(r, now) && now && *now < slot->expiry) {
      slot->committed = true;
      slot->expiry = *now + COMMITTED_MS;
      return {};
    }
  }
  return "clipboard lease changed or expired";
}

std::string perform(std::optional<Lease>& slot, const std::string& line) {
  auto r = clipboard::parse_request(line);
  if (!r) return r.error();
  // Every request is tested against its deadline first, unknown ones too.
  if (!clipboard::alive(*r, clipboard::monotonic_ms())) return "clipboard request expired";
  // alive has just returned true, which needs a deadline, so expires holds a value here.
  arm(*r->expires);
  std::string why;
  switch (r->op) {
    case clipboard::Op::confirmed:
    case clipboard::Op::finish:
      if (auto f = finish(slot, r->op == clipboard::Op::confirmed); !f) why = f.error();
      break;
    case clipboard::Op::commit: why = commit(slot, *r); break;
    case clipboard::Op::copy: why = lend(slot, *r, false); break;
    case clipboard::Op::borrow: why = lend(slot, *r, true); break;
    case clipboard::Op::unknown: why = "unknown clipboard operation"; break;
  }
  disarm();
  return why;
}

}  // namespace

int run() {
  std::thread(watchdog).detach();
  // Static because the detached reader may use it for as long as the process lives.
  static clipboard::RequestQueue queue;
  std::thread([] { clipboard::read_stdin(STDIN_FILENO, queue); }).detach();
  std::optional<Lease> slot;
  for (;;) {
    // For a committed lease this just clears the slot and leaves the clipboard unchanged, but the
    // expired message is sent either way.
    if (slot && now_ms() >= slot->expiry) {
      arm(now_ms() + ENDING_MS);
      (void)finish(slot, false);
      disarm();
      clipboard::say(clipboard::expired_line());
    }
    bool closed = false;
    auto line = queue.try_take(closed);
    if (!line) {
      if (!closed) {
        std::this_thread::sleep_for(TURN);
        continue;
      }
      arm(now_ms() + ENDING_MS);
      (void)finish(slot, false);
      disarm();
      queue.close_receiver();
      // What the helper owns now lives only here: it keeps serving until
      // another client takes the clipboard.
      while (serving()) std::this_thread::sleep_for(TURN);
      return 0;
    }
    const auto why = perform(slot, *line);
    clipboard::say(why.empty() ? clipboard::ready_line() : clipboard::failed_line(why));
  }
}

}  // namespace clipboard_wayland
