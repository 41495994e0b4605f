/*
 * Gives each voice conversation a detached thread that owns one helper process and decides when
 * the conversation ends. open() reserves the single slot in State, starts that thread and waits
 * for the offer; answer(), send() and close() match the slot by id under its mutex and queue a
 * command. The thread takes commands and helper frames in turn, while a writer and a reader thread
 * do the blocking pipe work. These threads talk through Chan, where letting go of a Sender or
 * Receiver wakes whoever waits at the other end, and this is how an ending spreads.
 */
#include "talk.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/files.hpp"
#include "device_facts.hpp"
#include "talk_wire.hpp"

extern char** environ;

namespace linux_talk {
namespace {

using Fail = std::unexpected<std::string>;

// A channel between two threads; capacity 0 means unbounded. Each end
// closes when its holder lets go of it, which the other end sees.
template <class T>
class Chan {
 public:
  // With a cap of 64, try_send refuses the 65th unread item and send_wait waits for room; with 0
  // the size is not looked at.
  explicit Chan(std::size_t cap) : cap_(cap) {}
  enum class Put { Ok, Full, Closed };
  struct Empty {};
  struct Gone {};
  using Got = std::variant<T, Empty, Gone>;

  // Does not wait for room, so the conversation loop and callers holding the state mutex can use
  // it. A refused item is destroyed together with any reply end it carries.
  Put try_send(T v) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return Put::Closed;
    if (cap_ && items_.size() >= cap_) return Put::Full;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return Put::Ok;
  }
  // Waits while full; false once the receiver is gone.
  bool send_wait(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return receiver_gone_ || !cap_ || items_.size() < cap_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  Got try_recv() {
    std::lock_guard lock(mu_);
    return take();
  }
  // An item or the closing of the sender's end cuts the wait short; if the time runs out with
  // neither, the result is Empty.
  Got recv_for(Clock::duration wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !items_.empty() || sender_gone_; });
    return take();
  }
  // The wait ends only on an item or a closed sender, so Empty cannot come back from here.
  Got recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || sender_gone_; });
    return take();
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    cv_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    // A queued AnswerCmd holds the reply end its caller is waiting on, so clearing the queue now,
    // not when the channel dies, wakes that caller.
    items_.clear();
    cv_.notify_all();
  }

 private:
  // Needs mu_ held. Items come before Gone, so whatever was queued before the sender let go is
  // still delivered, such as close()'s CloseCmd or a refusal meant for open().
  Got take() {
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      // A pop makes room that send_wait may be waiting for. Senders and receivers share the one
      // condition variable, so notify_one could wake the wrong side.
      cv_.notify_all();
      return v;
    }
    if (sender_gone_) return Gone{};
    return Empty{};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t cap_;
  bool sender_gone_ = false, receiver_gone_ = false;
};

// The holding ends: letting go closes the end.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Chan<T>> c) : c_(std::move(c)) {}
  // A moved-from Sender holds null and closes nothing when destroyed. There is no copying, so the
  // end has one holder and closes once.
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      // The channel held until now is closed first; otherwise its receiver would go on waiting for
      // a sender that no longer exists.
      reset();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (c_) c_->drop_sender();
    c_.reset();
  }
  explicit operator bool() const { return c_ != nullptr; }
  Chan<T>* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<Chan<T>> c_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Chan<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Receiver() { reset(); }
  void reset() {
    if (c_) c_->drop_receiver();
    c_.reset();
  }
  Chan<T>* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<Chan<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t cap) {
  auto c = std::make_shared<Chan<T>>(cap);
  return {Sender<T>(c), Receiver<T>(c)};
}

using Done = std::expected<void, std::string>;

// If this command is dropped unhandled, reply goes with it and answer() stops waiting.
struct AnswerCmd {
  std::string sdp;
  Sender<Done> reply;
};
struct SendCmd {
  std::string text;
};
struct CloseCmd {};
using Command = std::variant<AnswerCmd, SendCmd, CloseCmd>;

using Offer = std::expected<std::string, std::string>;

struct OutFrame {
  std::string kind;
  Json data;
};
// A helper frame, or the failure that ends the conversation.
using InItem = std::variant<wire::Parsed, std::string>;

// Shared by the page's commands and the conversation threads, guarded by mu. `open` is the current
// conversation's id and command end; `closed` lists the ids given to close(), oldest first.
struct State {
  std::mutex mu;
  std::optional<std::pair<std::string, Sender<Command>>> open;
  std::deque<std::string> closed;
};
State& state() {
  static State* s = new State;  // lives as long as any conversation thread
  return *s;
}

std::mutex facts_mu;
Facts& facts_slot() {
  static Facts* f = new Facts;
  return *f;
}
// Copies under the lock and fills the gaps in the copy, so a conversation keeps the facts it began
// with and a later install() reaches only later conversations. emit may stay empty, which event()
// tests for.
Facts facts() {
  Facts f;
  {
    std::lock_guard lock(facts_mu);
    f = facts_slot();
  }
  if (!f.is_recording) f.is_recording = [] { return false; };
  if (!f.confirmed_unlocked) f.confirmed_unlocked = [] { return linux_input::confirmed_unlocked(); };
  if (!f.now) f.now = [] { return Clock::now(); };
  return f;
}

void event(const Facts& f, shell::App* app, const std::string& id, std::string_view kind, const Json& data) {
  if (!f.emit) return;
  Json payload;
  payload["data"] = data;
  payload["id"] = id;
  payload["kind"] = kind;
  try {
    f.emit(app, EVENT, payload);
  } catch (...) {
    // A page that cannot be told is no reason to end the conversation.
  }
}

// The helper process: letting go kills and reaps it.
class Worker {
 public:
  // Runs the program with its standard input and output on two pipes and hands our ends back
  // through `in` and `out`, which are assigned only on success.
  static std::expected<Worker, std::string> start(const std::string& program, base::UniqueFd& in,
                                                  base::UniqueFd& out) {
    int ip[2], op[2];
    // O_CLOEXEC keeps the pipe ends out of other programs this process starts. The dup2 copies at
    // 0 and 1 do not carry the flag, so they survive the exec.
    if (::pipe2(ip, O_CLOEXEC) < 0) return Fail("voice helper input missing");
    base::UniqueFd in_read(ip[0]), in_write(ip[1]);
    if (::pipe2(op, O_CLOEXEC) < 0) return Fail("voice helper output missing");
    base::UniqueFd out_read(op[0]), out_write(op[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    // Standard error stays ours; no other descriptor goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask and ignored signals are inherited across exec, so the helper is given an empty
    // mask and default actions.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH.
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return Fail(fmt::format("Linux voice helper: {}", base::errno_text(err)));
    in = std::move(in_write);
    // The helper's own ends stay in this function's locals: a write end of its output left open
    // here would keep the reader from seeing the end of the stream.
    out = std::move(out_read);
    Worker w;
    w.pid_ = pid;
    return w;
  }

  Worker(Worker&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Worker& operator=(Worker&&) = delete;
  ~Worker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting after the kill leaves no zombie; an interrupted wait is repeated.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Whether the helper ended with status 0. The end of its output comes a
  // moment before the exit shows, so a short look is allowed.
  bool exited_cleanly() {
    // Looks up to 20 times, 5 ms apart, about 100 ms in all. A zero from waitpid means still
    // running; if that lasts, the answer is false and the destructor kills the helper.
    for (int i = 0; i < 20; ++i) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        // The helper is reaped now, and the system may reuse its pid, so the destructor must not
        // signal it.
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (got < 0 && errno != EINTR) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  Worker() = default;
  pid_t pid_ = -1;
};

// The writer thread: frames one after the other into the helper's input.
void write_frames(base::UniqueFd in, Receiver<OutFrame> frames) {
  // A helper that is gone gives EPIPE here, never the signal.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  for (;;) {
    auto got = frames->recv();
    auto* f = std::get_if<OutFrame>(&got);
    if (!f) break;
    if (!wire::write(in.get(), f->kind, f->data)) {
      // The failed write may have left SIGPIPE pending on this thread. It is taken with a zero
      // timeout, which returns at once if there is none. Leaving the loop drops the receiver, so
      // the conversation's next try_send gets Closed.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
      break;
    }
  }
}

// The reader thread: each frame of the helper's output, parsed.
void read_frames(base::UniqueFd out, Sender<InItem> items) {
  wire::Reader reader(out.get());
  for (;;) {
    auto frame = wire::read_frame(reader);
    if (!frame) {
      // Queued ahead of the sender's closing, so run() reports this text and not merely a stopped
      // helper.
      items->send_wait(fmt::format("voice output framing: {}", frame.error()));
      return;
    }
    // A clean end sends nothing: the dropped sender shows run() Gone, and it then looks at the
    // exit status.
    if (!*frame) return;
    auto parsed = wire::parse(**frame);
    InItem item = parsed ? InItem(std::move(*parsed)) : InItem(parsed.error());
    if (!items->send_wait(std::move(item))) return;
  }
}

std::string system_text(const std::system_error& e) { return base::errno_text(e.code().value()); }

// The conversation's life; a failure text, or nothing on a normal end.
std::optional<std::string> run(const Facts& f, shell::App* app, const std::string& id, Receiver<Command>& commands,
                               Sender<Offer>& start) {
  static constexpr const char* BLOCKED = "a meeting or locked session blocks voice";
  if (f.is_recording()) {
    // The refusal becomes open()'s result, and the empty return counts as a normal end, so the
    // page gets "closed" without "error".
    start->try_send(Fail(BLOCKED));
    return std::nullopt;
  }
  auto unlocked = f.confirmed_unlocked();
  if (!unlocked) return unlocked.error();
  if (!*unlocked) {
    start->try_send(Fail(BLOCKED));
    return std::nullopt;
  }

  // Dropped in reverse order at the end: the pending answer, the start
  // reply, the reader's and the writer's channel, then the helper.
  base::UniqueFd in, out;
  auto started = Worker::start(helper_path(), in, out);
  if (!started) return started.error();
  Worker worker = std::move(*started);
  auto [to_helper, writer_end] = channel<OutFrame>(64);
  auto [reader_end, from_helper] = channel<InItem>(64);
  try {
    // Both threads are detached and own what they use, so run() may return while one is blocked on
    // a pipe; killing the helper takes away the other end.
    std::thread(write_frames, std::move(in), std::move(writer_end)).detach();
  } catch (const std::system_error& e) {
    return system_text(e);
  }
  try {
    std::thread(read_frames, std::move(out), std::move(reader_end)).detach();
  } catch (const std::system_error& e) {
    return system_text(e);
  }
  const auto started_at = f.now();
  // Lets go of an unused start reply before the channels and the helper.
  struct LetGo {
    Sender<Offer>& start;
    ~LetGo() { start.reset(); }
  } let_go{start};
  Sender<Done> pending;

  // login1 is asked at most every pass: frames make passes far more often,
  // and each question is a system-bus round trip.
  Clock::time_point asked_at{};
  bool fresh = false;
  auto still_unlocked = [&]() -> std::expected<bool, std::string> {
    // Only a yes is reused: one asked for at 0 ms still serves a frame at 20 ms, and from 50 ms on
    // the question is put again. The time is taken before the call, so a slow reply does not stay
    // valid longer.
    const auto at = Clock::now();
    if (fresh && at - asked_at < PASS) return true;
    auto got = f.confirmed_unlocked();
    fresh = got && *got;
    asked_at = at;
    return got;
  };

  // Each pass repeats both checks, takes at most one command and waits up to PASS for one frame,
  // so an idle helper does not delay the next check by more than 50 ms.
  for (;;) {
    if (f.is_recording()) return std::nullopt;
    auto ok = still_unlocked();
    if (!ok) return ok.error();
    if (!*ok) return std::nullopt;

    auto cmd = commands->try_recv();
    if (std::holds_alternative<Chan<Command>::Gone>(cmd)) return std::nullopt;
    if (auto* c = std::get_if<Command>(&cmd)) {
      if (std::holds_alternative<CloseCmd>(*c)) return std::nullopt;
      if (auto* s = std::get_if<SendCmd>(c)) {
        // A helper that stops reading must not hold up the checks above, so this does not wait:
        // with 64 frames queued, the next one ends the conversation.
        if (to_helper->try_send({"send", Json(std::move(s->text))}) != Chan<OutFrame>::Put::Ok)
          return "Linux voice helper stopped reading";
      } else if (auto* a = std::get_if<AnswerCmd>(c)) {
        // One answer at a time. pending stays set until the helper's "answer" frame, even when
        // answer() has given up waiting, and further answers are refused until then.
        if (pending) {
          a->reply->try_send(Fail("voice answer already pending"));
        } else {
          if (to_helper->try_send({"answer", Json(std::move(a->sdp))}) != Chan<OutFrame>::Put::Ok)
            return "Linux voice helper stopped reading";
          pending = std::move(a->reply);
        }
      }
    }

    auto got = from_helper->recv_for(PASS);
    if (std::holds_alternative<Chan<InItem>::Gone>(got)) {
      if (worker.exited_cleanly()) return std::nullopt;
      return "Linux voice helper stopped";
    }
    if (auto* item = std::get_if<InItem>(&got)) {
      if (auto* text = std::get_if<std::string>(item)) return *text;
      const auto& [kind, data] = std::get<wire::Parsed>(*item);
      if (!kind) return "invalid voice helper event";
      const std::string& k = *kind;
      if (k == "offer") {
        // Only the first offer is used. start is empty afterwards, so later offers are passed over
        // and the startup limit no longer applies.
        if (start) {
          if (!data.is_string() || data.get_ref<const std::string&>().size() > SDP_LIMIT)
            return "invalid voice offer";
          start->try_send(data.get<std::string>());
          start.reset();
        }
      } else if (k == "answer") {
        if (pending) {
          // Null means the answer was accepted, a string is the reason it was not, and any other
          // type gives the general text. If answer() has already left, try_send merely returns
          // Closed.
          if (data.is_null()) pending->try_send({});
          else if (data.is_string()) pending->try_send(Fail(data.get<std::string>()));
          else pending->try_send(Fail("voice answer failed"));
          pending.reset();
        }
      } else if (k == "open" || k == "level" || k == "message") {
        event(f, app, id, k, data);
      } else if (k == "error") {
        return data.is_string() ? data.get<std::string>() : std::string("voice helper failed");
      } else if (k == "finished") {
        return std::nullopt;
      } else {
        return "unknown voice helper event";
      }
    }

    if (start && f.now() - started_at > STARTUP_LIMIT) return "Linux voice helper startup timed out";
  }
}

void conversation(Facts f, shell::App* app, std::string id, Receiver<Command> commands, Sender<Offer> start) {
  auto failed = run(f, app, id, commands, start);
  // Closed before the events go out: open() wakes if it got no offer, and commands still queued
  // are dropped along with their reply ends.
  start.reset();
  commands.reset();
  if (failed) {
    std::fprintf(stderr, "Linux voice transport: %s\n", failed->c_str());
    event(f, app, id, "error", *failed);
  }
  // Cleared before "closed": a page that opens anew on "closed" must not be
  // told that this conversation is still open.
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // close() may have emptied the slot and another open() filled it by now, so only this
    // conversation's own entry is cleared.
    if (s.open && s.open->first == id) s.open.reset();
  }
  event(f, app, id, "closed", nullptr);
}

// The lock covers both the id test and the send, so close() cannot come between them. The command
// queue is unbounded; a failed send means the conversation has let go of its end but not yet
// cleared the slot.
std::expected<void, std::string> command(const std::string& id, Command c) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.open) return Fail("conversation ended");
  if (s.open->first != id) return Fail("conversation replaced");
  if (s.open->second->try_send(std::move(c)) != Chan<Command>::Put::Ok) return Fail("conversation ended");
  return {};
}

}  // namespace

void install(Facts f) {
  std::lock_guard lock(facts_mu);
  facts_slot() = std::move(f);
}

std::string helper_path() {
#ifdef NUPI_TESTING
  if (const char* p = std::getenv("NUPI_TEST_TALK_HELPER"); p && *p) return p;
#endif
  return "/usr/libexec/nupi-talk";
}

std::expected<std::string, std::string> open(shell::App* app, const std::string& id) {
  if (id.empty() || id.size() > ID_LIMIT) return Fail("invalid conversation");
  auto [cmd_tx, cmd_rx] = channel<Command>(0);
  auto& s = state();
  {
    // The slot is tested and taken under one lock before the thread starts, so of two calls at
    // once only one gets it.
    std::lock_guard lock(s.mu);
    for (const auto& c : s.closed)
      if (c == id) return Fail("conversation ended");
    if (s.open) return Fail("another conversation is open");
    s.open.emplace(id, std::move(cmd_tx));
  }
  auto [start_tx, start_rx] = channel<Offer>(1);
  try {
    std::thread(conversation, facts(), app, id, std::move(cmd_rx), std::move(start_tx)).detach();
  } catch (const std::system_error&) {
    // No conversation thread exists to clear the slot, so it is done here, again only if the entry
    // is still this one.
    std::lock_guard lock(s.mu);
    if (s.open && s.open->first == id) s.open.reset();
    return Fail("Linux voice transport could not start");
  }
  // Waits without the state lock, so close() can still get in, and with no time limit of its own:
  // the conversation sends an offer or a refusal, or drops start, and its startup limit covers a
  // helper that makes no offer.
  auto got = start_rx->recv();
  if (auto* offer = std::get_if<Offer>(&got)) return *offer;
  return Fail("Linux voice transport could not start");
}

std::expected<void, std::string> answer(const std::string& id, const std::string& sdp) {
  if (sdp.size() > SDP_LIMIT) return Fail("voice answer too large");
  auto [reply_tx, reply_rx] = channel<Done>(1);
  if (auto sent = command(id, AnswerCmd{sdp, std::move(reply_tx)}); !sent) return sent;
  // The wait also ends early, with the same text as a timeout, when the conversation goes and
  // drops the reply end.
  auto got = reply_rx->recv_for(ANSWER_WAIT);
  if (auto* done = std::get_if<Done>(&got)) return *done;
  return Fail("voice answer timed out");
}

std::expected<void, std::string> send(const std::string& id, const std::string& message) {
  // Counted in bytes: 128,000 pass, 128,001 do not. Success means the message is queued for the
  // conversation, not that the helper has read it.
  if (message.size() > MESSAGE_LIMIT) return Fail("voice message too large");
  return command(id, SendCmd{message});
}

void close(const std::string& id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.open && s.open->first == id) {
    // Emptying the slot lets another conversation open at once, while this one may still be
    // winding down. The moved sender closes on leaving the block, after CloseCmd is queued.
    auto open = std::move(*s.open);
    s.open.reset();
    open.second->try_send(CloseCmd{});
  }
  // Recorded even when the id is not open, so a close that overtakes its open() still prevails.
  // The 65th entry pushes out the oldest.
  s.closed.push_back(id);
  while (s.closed.size() > CLOSED_KEPT) s.closed.pop_front();
}

}  // namespace linux_talk
