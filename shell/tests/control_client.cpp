/*
 * Lets tests start a program and steer it over a Unix-domain socket. ControlClient sends one JSON
 * object per line and reads answer lines; eval, windows and screenshot all go through request,
 * which needs a successful connect first, and wait_until polls through eval. Child starts a
 * process, waits for it or kills it. Each object owns one system handle, marks it as -1 once
 * released, and releases it in its destructor.
 */
#include "control_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace shell::testing {

using namespace std::chrono;

ControlClient::~ControlClient() { close(); }

void ControlClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes of the old connection must not be taken for answers on the next one.
  buf_.clear();
}

std::expected<void, std::string> ControlClient::connect(const std::string& path, milliseconds timeout) {
  close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::string("socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto until = steady_clock::now() + timeout;
  // Retries with a fresh socket every 50 ms, as the server may not be listening yet. At least one
  // attempt is made, even with a timeout of 0.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return {};
    }
    ::close(fd);
    if (steady_clock::now() > until) return std::unexpected("cannot connect to " + path);
    std::this_thread::sleep_for(milliseconds(50));
  }
}

std::expected<Json, std::string> ControlClient::request(const Json& req, milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(std::string("not connected"));
  Json tagged = req;
  const long id = ++last_id_;
  // Replaces any id the caller put in; the answer is matched against it below.
  tagged["id"] = id;
  std::string line = tagged.dump() + "\n";
  for (std::size_t off = 0; off < line.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // test. send may take only part of the line, hence the loop.
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("send failed"));
    off += static_cast<std::size_t>(n);
  }
  auto until = steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, since one read can bring several lines.
    // If it holds answers 1 and 2 while 2 is awaited, the first is dropped and the second
    // returned.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string answer = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // With exceptions off, malformed text gives a discarded value, which is not an object and so
      // fails the next check.
      Json j = Json::parse(answer, nullptr, false);
      if (!j.is_object()) return std::unexpected("bad answer: " + answer);
      // A late answer to an earlier request that timed out.
      if (j.contains("id") && j["id"] != id) continue;
      if (!j.value("ok", false)) return std::unexpected(j.value("error", std::string("failed")));
      return j.contains("value") ? j["value"] : Json(nullptr);
    }
    auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("no answer in time"));
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // On a timeout the loop goes round once more and the deadline check ends it.
    if (r <= 0) continue;
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::unexpected(std::string("connection closed"));
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<Json, std::string> ControlClient::eval(const std::string& label, const std::string& js,
                                                     milliseconds timeout) {
  return request({{"op", "eval"}, {"label", label}, {"js", js}}, timeout);
}

std::expected<Json, std::string> ControlClient::windows() { return request({{"op", "windows"}}); }

std::expected<void, std::string> ControlClient::screenshot(const std::string& label, const std::string& path) {
  auto r = request({{"op", "screenshot"}, {"label", label}, {"path", path}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Only a boolean true ends the wait; a failed eval counts as not yet. The deadline is checked
// after each eval, which may itself take up to 10 seconds, so the condition is tried at least
// once.
std::expected<void, std::string> ControlClient::wait_until(const std::string& label, const std::string& js,
                                                           milliseconds timeout) {
  auto until = steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    auto r = eval(label, js, seconds(10));
    if (r && r->is_boolean() && r->get<bool>()) return {};
    last = r ? r->dump() : r.error();
    if (steady_clock::now() > until) return std::unexpected("condition not met: " + js + " (last: " + last + ")");
    std::this_thread::sleep_for(milliseconds(50));
  }
}

Child::~Child() { kill(); }

// The child inherits this process's environment, with entries of env replacing those of the same
// name. argv must not be empty, and its first item must be a path, since posix_spawn does not
// search PATH.
std::expected<void, std::string> Child::start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos) vars[s.substr(0, eq)] = s;
  }
  for (const auto& s : env) vars[s.substr(0, s.find('='))] = s;
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(v);
  std::vector<char*> a, e;
  for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
  a.push_back(nullptr);
  // Pointers are taken only after envs is complete, because growing the vector could move the
  // strings.
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::string("spawn failed: ") + std::strerror(rc));
  pid_ = pid;
  return {};
}

// Gives the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137.
// After a timeout the child is still owned and can be waited for again.
std::expected<int, std::string> Child::wait(milliseconds timeout) {
  if (pid_ < 0) return std::unexpected(std::string("no child"));
  auto until = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the id may be reused by the system, so kill must not signal it any more.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (steady_clock::now() > until) return std::unexpected(std::string("still running"));
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// SIGKILL cannot be caught, so the blocking wait that follows ends, and it reaps the child so that
// no zombie remains.
void Child::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace shell::testing
