/*
 * Lends text to the clipboard helper, fires the paste keystroke and reads the field back until the
 * words show up there. Each exchange is a request line sent to the child and a wait for its
 * "ready" or "failed" reply. paste() and put() share the helper in CLIPBOARD and hold its mutex
 * while they talk to it, so replies stay paired with requests. A paste sends "borrow", then
 * "commit" from inside the keystroke, then "confirmed" or "finish"; a failed borrow, an unanswered
 * commit or a failed close drops the child, and the next call starts another.
 */
#include "dictation/paste.hpp"

#include <time.h>

#include <cstdlib>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/records.hpp"
#include "dictation/delivery.hpp"
#include "dictation/watch.hpp"

namespace dictation::paste {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The clock is named explicitly because the stamp goes to another process and the standard leaves
// the epoch of steady_clock open. 2 s and 345,678,901 ns give 2345.
std::optional<std::uint64_t> monotonic_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::mutex desk_mutex;
Desk installed;

// Works on a copy, so the mutex is not held during the calls and a later set_desk() does not
// change a paste already under way.
Desk desk() {
  std::lock_guard lock(desk_mutex);
  Desk d = installed;
  if (!d.keystroke)
    d.keystroke = [](const linux_input::CommitStep& step) { return linux_input::paste(step); };
  if (!d.still_here) d.still_here = [](const field::Obj& o) { return watch::still_here(o); };
  if (!d.read) d.read = [](const field::Obj& o, std::size_t limit) { return field::read_of(o, limit); };
  return d;
}

// The slot's child, started when there is none.
std::expected<linux_input::Process*, std::string> child_of(Slot& slot) {
  if (!slot.child) {
    auto started = linux_input::Process::start(helper_command());
    if (!started) return std::unexpected(std::move(started.error()));
    slot.child.emplace(std::move(*started));
  }
  // Points into the slot: valid only while the caller holds the slot's mutex and has not reset the
  // child.
  return &*slot.child;
}

// One request and its answer.
std::expected<void, Refusal> ask(linux_input::Process& child, std::string_view op,
                                 const std::optional<std::string>& text) {
  if (auto sent = request(child, op, text); !sent) return std::unexpected(Refusal{std::move(sent.error()), false});
  return answer(child);
}

std::size_t utf16_length(std::string_view text) { return field::utf16_caret(text, std::string_view::npos); }

}  // namespace

std::string request_line(std::string_view op, const std::optional<std::string>& text, std::uint64_t now_ms) {
  Json line = {{"expires", now_ms + EXPIRES_MS}, {"op", std::string(op)}, {"text", text ? Json(*text) : Json(nullptr)}};
  // Line feeds in the text are escaped, so a request stays one line. With the replace handler
  // invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> request(linux_input::Process& child, std::string_view op,
                                         const std::optional<std::string>& text) {
  auto now = monotonic_ms();
  if (!now) return std::unexpected(std::string("clipboard deadline could not be read"));
  return child.send(request_line(op, text, *now));
}

std::expected<void, Refusal> answer(linux_input::Process& child, std::chrono::milliseconds wait) {
  // Fixed once, so skipped lines do not lengthen the wait.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto got = child.lines().recv_timeout(std::chrono::ceil<std::chrono::milliseconds>(left));
    auto* line = std::get_if<std::string>(&got);
    if (!line) return std::unexpected(Refusal{NO_ANSWER, false});
    auto v = base::records::parse(*line);
    if (!v) return std::unexpected(Refusal{std::move(v.error()), true});
    if (!v->is_object()) continue;
    auto event = v->find("event");
    if (event == v->end() || !event->is_string()) continue;
    if (*event == "ready") return {};
    if (*event == "failed") {
      auto why = v->find("why");
      return std::unexpected(
          Refusal{why != v->end() && why->is_string() ? why->get<std::string>() : "clipboard failed", true});
    }
  }
}

std::expected<void, std::string> ready(linux_input::Process& child) {
  if (auto r = answer(child); !r) return std::unexpected(std::move(r.error().why));
  return {};
}

std::vector<std::string> helper_command() {
  std::string program = "/usr/libexec/nupi-clipboard";
#ifdef NUPI_TESTING
  if (const char* p = std::getenv("NUPI_TEST_CLIPBOARD"); p && *p) program = p;
#endif
  return {program};
}

void set_desk(Desk d) {
  std::lock_guard lock(desk_mutex);
  installed = std::move(d);
}

bool still_here(const field::Obj& target) { return watch::still_here(target); }

std::expected<void, std::string> paste(const std::string& text, const field::Obj& target) {
  const Desk d = desk();
  std::lock_guard lock(CLIPBOARD.mutex);
  auto started = child_of(CLIPBOARD);
  if (!started) return std::unexpected(std::move(started.error()));
  linux_input::Process& child = **started;

  // Checked after the lock and the child's start, since focus can move during both. Leaving here
  // or at the next check needs no closing request, as nothing is lent yet.
  if (!d.still_here(target)) return std::unexpected(std::string(MOVED));
  auto before = d.read(target, READ_LIMIT);
  if (!before) return std::unexpected(std::string(UNREADABLE));

  // Taken before the borrow, which therefore uses up the commit window: a borrow of 1.5 s leaves
  // 0.5 s.
  const auto t0 = Clock::now();
  if (auto lent = ask(child, "borrow", text); !lent) {
    CLIPBOARD.child.reset();
    return std::unexpected(std::move(lent.error().why));
  }

  // A commit left unanswered may still be answered later, and replies carry
  // no id: that child can no longer be trusted with the next request.
  bool lost = false;
  const linux_input::CommitStep commit = [&]() -> std::expected<void, std::string> {
    if (Clock::now() - t0 >= COMMIT_WINDOW) return std::unexpected(std::string("too late"));
    if (!d.still_here(target)) return std::unexpected(std::string(MOVED));
    // Asked again because the field check itself takes time.
    if (Clock::now() - t0 >= COMMIT_WINDOW) return std::unexpected(std::string("too late"));
    if (auto c = ask(child, "commit", std::nullopt); !c) {
      lost = !c.error().answered;
      return std::unexpected(std::move(c.error().why));
    }
    return {};
  };

  std::expected<void, std::string> result = d.keystroke(commit);
  if (result) {
    const std::size_t n = utf16_length(text);
    const auto deadline = Clock::now() + CONFIRM_WAIT;
    for (bool first = true;; first = false) {
      if (!first) std::this_thread::sleep_for(CONFIRM_STEP);
      if (Clock::now() >= deadline) {
        result = std::unexpected(std::string(UNCONFIRMED));
        break;
      }
      if (!d.still_here(target)) continue;
      auto now = d.read(target, READ_LIMIT);
      // Unchanged text proves nothing, and a caret below n has too few units before it to hold the
      // words: for "hello" it must be at least 5.
      if (!now || now->text == before->text || now->caret < n) continue;
      if (cut_before(now->text, now->caret, n) == text) break;
    }
  }

  if (lost) {
    CLIPBOARD.child.reset();
    return result;
  }
  std::this_thread::sleep_for(CLOSE_PAUSE);
  auto closed = ask(child, result ? "confirmed" : "finish", std::nullopt);
  if (!closed) {
    // A failed close turns a confirmed paste into an error; after a failed paste the first error
    // is kept.
    CLIPBOARD.child.reset();
    if (result) return std::unexpected(std::move(closed.error().why));
  }
  return result;
}

bool put(const std::string& text) {
  std::lock_guard lock(CLIPBOARD.mutex);
  auto started = child_of(CLIPBOARD);
  if (!started) return false;
  if (!ask(**started, "copy", text)) {
    CLIPBOARD.child.reset();
    return false;
  }
  return true;
}

}  // namespace dictation::paste
