/*
 * Finds out whether the installed program has been replaced by a newer package while this process
 * still runs the old one. It compares the file at the install path with the running image, and
 * only if they differ asks dpkg-query and then rpm for the package's version, both under one
 * deadline. The answer has three forms: a version string when a newer one is installed, an empty
 * optional when there is nothing to tell, and an error text. The command at the end turns these
 * into JSON text, null and a failure.
 */
#include "update_place.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "call.hpp"
#include "base/text.hpp"
#include "config.hpp"
#include "shell/app.hpp"

// Passed to posix_spawn so the package tools inherit this process's environment.
extern char** environ;

namespace update_place {
namespace linux {

namespace {

using base::trim;

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // Tool output ends up in JSON answers, which must be valid UTF-8, so each byte that starts no
  // valid sequence is replaced by itself and decoding resumes at the next byte.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only begin overlong two-byte forms, and bytes
    // above F4 because they lie beyond U+10FFFF. Any other byte leaves n at 0 and is replaced.
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    // i + n is the index of the last byte needed, so a sequence cut off by the end of the text
    // fails before anything is read past it.
    bool ok = n > 0 && i + n < s.size();
    for (std::size_t k = 1; ok && k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values out of range have well-formed bytes and are caught
    // only here. E0 80 80, for example, decodes to 0, which is below 0x800.
    if (ok && ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Read spawn_error and late first: status is also -1 when the child never started, was killed at
// the deadline or could not be waited for.
struct Ran {
  int spawn_error = 0;  // the child could not be started
  bool late = false;    // killed at the deadline
  int status = -1;      // exit status, -1 when killed by a signal
  std::string out, err;
};

// Runs `path args...` with standard input /dev/null, both outputs captured,
// until `deadline`; a late child is killed and reaped.
Ran run(const std::filesystem::path& path, const std::vector<std::string>& args,
        std::chrono::steady_clock::time_point deadline) {
  Ran r;
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile, which would
  // otherwise hold them open and delay end of file. The copies dup2 makes on 1 and 2 do not carry
  // the flag, so the tool keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.spawn_error = errno;
    return r;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    r.spawn_error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  std::string p = path.string();
  argv.push_back(p.data());
  // argv needs writable char pointers, so the arguments are copied; copy and p must stay alive and
  // unchanged until the spawn.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A group of its own: a late tool is ended with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    // posix_spawn returns the error number itself and does not report it through errno.
    r.spawn_error = rc;
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  // Both pipes are polled together, since reading one to its end first could leave the child
  // blocked on the other when it fills. The parent's write ends are already closed, so end of file
  // arrives once the child's side has closed them.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.late = true;
      break;
    }
    // The cast above cuts fractions off, so one millisecond is added: with 1.9 ms left the wait is
    // 2 ms, not 1, and the loop does not wake just short of the deadline.
    const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        // Package managers answer a line; a flood is cut.
        if (sinks[k]->size() < 1 << 20) sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop, and the
        // cleanup below does not close it twice.
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  if (!r.late) {
    // Both outputs closed; the child ends now or is late too.
    for (;;) {
      // Closed outputs do not prove that the child has ended, so the wait polls and the deadline
      // still applies.
      const pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
      }
      if (w < 0 && errno != EINTR) return r;
      if (std::chrono::steady_clock::now() >= deadline) {
        r.late = true;
        break;
      }
      ::usleep(1000);
    }
  }
  // The group first, while the unreaped leader keeps its id from reuse.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return r;
}

std::string sys_text(int err) { return std::strerror(err); }

}  // namespace

// Compares by name alone, without touching the disk: "/usr/bin/./nupi" equals "/usr/bin/nupi", but
// links and ".." are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> v;
    bool first = true;
    for (const auto& c : p) {
      const auto s = c.string();
      // A "." counts only at the start; an empty name is a trailing separator.
      if ((!first && s == ".") || s.empty()) continue;
      first = false;
      v.push_back(s);
    }
    return v;
  };
  return parts(a) == parts(b);
}

std::optional<std::array<std::uint64_t, 3>> numbers(std::string_view version) {
  std::array<std::uint64_t, 3> out{};
  std::size_t idx = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (idx >= 3) return std::nullopt;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests n * 10 + d against the maximum without computing it, since the unsigned product
      // would wrap silently.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out[idx++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (idx != 3) return std::nullopt;
  return out;
}

// Compares number by number from the left, so 1.10.0 is newer than 1.9.3, which a text comparison
// would get wrong. Equal, older and unreadable versions all give nothing.
std::optional<std::string> newer(std::string_view installed, std::string_view running) {
  const auto a = numbers(installed);
  const auto b = numbers(running);
  if (!a || !b) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if ((*a)[i] > (*b)[i]) return std::string(installed);
    if ((*a)[i] < (*b)[i]) return std::nullopt;
  }
  return std::nullopt;
}

// Expects the status, a tab and the version, as asked for in the query below. A package removed
// with its settings kept reports another status and so counts as not installed.
std::optional<std::string> deb_version(std::string_view output) {
  const auto t = trim(output);
  const auto tab = t.find('\t');
  if (tab == std::string_view::npos || t.substr(0, tab) != "install ok installed") return std::nullopt;
  return std::string(t.substr(tab + 1));
}

std::expected<std::optional<std::string>, std::string> version_for_process(std::string_view running,
                                                                           const std::filesystem::path& exe,
                                                                           const std::filesystem::path& image) {
  return version_for_process(running, exe, image, Tools{});
}

std::expected<std::optional<std::string>, std::string> version_for_process(std::string_view running,
                                                                           const std::filesystem::path& exe,
                                                                           const std::filesystem::path& image,
                                                                           const Tools& tools) {
  // A copy run from anywhere else is not the package's file, so the package version says nothing
  // about it.
  if (!same_path(exe, tools.installed)) return std::nullopt;
  struct stat installed {}, current {};
  if (::stat(exe.c_str(), &installed) != 0) return std::unexpected(sys_text(errno));
  if (::stat(image.c_str(), &current) != 0) return std::unexpected(sys_text(errno));
  // Device and inode together identify a file. A package manager that puts a new file at the path
  // gives it a new inode, while the image still leads to the old one; if they match, no tool needs
  // to run.
  if (installed.st_dev == current.st_dev && installed.st_ino == current.st_ino) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + tools.deadline;
  const std::string pkg(PACKAGE);
  const Ran deb = run(tools.dpkg_query, {"-W", "-f=${Status}\t${Version}", pkg}, deadline);
  // The deadline is shared: a late dpkg-query leaves rpm no time.
  if (deb.late) return std::unexpected(std::string("dpkg-query did not answer within 2 seconds"));
  // Once dpkg knows the package its answer is final, even if that is no update. rpm is tried when
  // dpkg-query is absent or exits with an error, as it does for an unknown package.
  if (deb.spawn_error == 0 && deb.status == 0) {
    const auto v = deb_version(lossy_utf8(deb.out));
    if (!v) return std::nullopt;
    return newer(*v, running);
  }
  const Ran rpm = run(tools.rpm, {"-q", "--qf", "%{VERSION}\n", pkg}, deadline);
  if (rpm.spawn_error != 0) return std::unexpected(sys_text(rpm.spawn_error));
  if (rpm.late) return std::unexpected(std::string("rpm did not answer within 2 seconds"));
  if (rpm.status != 0) {
    // rpm says "package nupi is not installed" on standard output.
    if (!rpm.err.empty()) return std::unexpected(lossy_utf8(rpm.err));
    if (!rpm.out.empty()) return std::unexpected(lossy_utf8(rpm.out));
    return std::unexpected("rpm exited with status " + std::to_string(rpm.status));
  }
  // newer returns a string of its own, so the result does not depend on the temporary text being
  // trimmed here.
  return newer(trim(lossy_utf8(rpm.out)), running);
}

}  // namespace linux

std::expected<std::optional<std::string>, std::string> bundle_replaced(shell::App& app) {
  auto exe = app.executable_path();
  if (!exe) return std::unexpected(exe.error());
  // On Linux this link leads to the file the process was started from, even after its name has
  // been removed or given to another file.
  return linux::version_for_process(nupi::config::VERSION, *exe, "/proc/self/exe");
}

}  // namespace update_place

namespace nupi {

Answer UpdatePlaceBodies::bundle_replaced(const Call& c) {
  if (!c.app) return fail("no application");
  auto r = update_place::bundle_replaced(*c.app);
  if (!r) return fail(r.error());
  // Two layers are unwrapped: the expected held no error above, and an empty optional here means
  // there is no update, which is an answer and not a failure.
  if (!*r) return null();
  return json(**r);
}

}  // namespace nupi
