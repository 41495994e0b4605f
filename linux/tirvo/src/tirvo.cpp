/*
 * Turns a target into a list of launcher commands and starts them one after another until one is
 * executed. Each command carries its changes to the environment, which are applied to a copy of
 * the process environment just before the start. The start forks twice and learns through a
 * close-on-exec pipe whether the program was really executed, so a missing launcher leads on to
 * the next one. On WSL a PowerShell command comes first and receives the target in Windows form
 * through an environment variable.
 */
#include "tirvo/tirvo.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

extern char** environ;

namespace tirvo {

namespace {

// Each name is restored from its copy under NUPI_LAUNCH_ plus the name. A name listed here without
// such a copy is removed from the launched program's environment.
constexpr const char* kGivenBack[] = {"GDK_BACKEND", "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
                                      "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_SKIA_ENABLE_CPU_RENDERING"};

// The lead byte gives the number of following bytes and the smallest code point that needs that
// many. Overlong forms fail on that minimum: C0 AF decodes to 0x2F, below 0x80. Surrogates and
// values above 0x10FFFF fail too; an empty string passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t more = 0;
    unsigned cp = 0, least = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      more = 1, cp = c & 0x1f, least = 0x80;
    } else if ((c >> 4) == 0xe) {
      more = 2, cp = c & 0x0f, least = 0x800;
    } else if ((c >> 3) == 0x1e) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the string, as with a lone C3.
    if (i + more >= s.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// Gives an empty string when the file cannot be opened. It reads up to the end instead of asking
// for a size, since files under /proc report a size of 0.
std::string read_small(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void adjust(Command& cmd, const EnvGet& env) {
  // Put in front, because changes apply in order: what the command itself sets comes later and
  // wins.
  auto changes = launch_environment(env);
  cmd.env.insert(cmd.env.begin(), changes.begin(), changes.end());
}

// The program's full path: as given when it holds a "/", else the first
// executable file of that name on PATH.
std::expected<std::string, std::error_code> find_program(const std::string& program) {
  if (program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // Not checked here; if it cannot be executed, execve reports the error through the pipe.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int last = ENOENT;
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, as in "/a::/b", means the current directory.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    // A file that exists but may not be executed is remembered, so the caller gets "permission
    // denied" instead of "not found" if no later directory has the program. errno is tested first,
    // as the second access call can overwrite it.
    if (errno == EACCES && ::access(full.c_str(), F_OK) == 0) last = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::error_code(last, std::generic_category()));
}

// Sends the error number to the waiting parent. _exit is used so that the parent's exit handlers
// and buffered output do not run a second time in the child.
[[noreturn]] void fail_child(int pipe_w, int err) {
  while (::write(pipe_w, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  // Unset gives nothing, while a variable set to nothing gives an empty string; callers rely on
  // the difference.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<EnvChange> launch_environment(const EnvGet& env) {
  std::vector<EnvChange> out;
  if (env("NUPI_WINDOW_ENV") != std::optional<std::string>("1")) return out;
  for (const char* name : kGivenBack) {
    const std::string saved = std::string("NUPI_LAUNCH_") + name;
    // A missing copy yields no value, which means removal. With NUPI_LAUNCH_GDK_BACKEND=x11 the
    // program gets GDK_BACKEND=x11, and the copy itself is dropped by the next change.
    out.emplace_back(name, env(saved.c_str()));
    out.emplace_back(saved, std::nullopt);
  }
  // Without the marker, the launched program does not apply the same changes again.
  out.emplace_back("NUPI_WINDOW_ENV", std::nullopt);
  return out;
}

std::vector<std::string> environment_of(const Command& cmd, const std::vector<std::string>& base) {
  std::vector<std::string> out = base;
  for (const auto& [name, value] : cmd.env) {
    // The "=" belongs to the prefix, so a change to PATH leaves a variable such as PATH_X alone.
    // All earlier entries of the name go before the new one is added, so the last change wins and
    // no duplicates remain.
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) out.push_back(prefix + *value);
  }
  return out;
}

Result spawn_detached(const Command& cmd) {
  // Looked up before any fork, so a missing program costs no process.
  auto path = find_program(cmd.program);
  if (!path) return std::unexpected(path.error());

  // Everything the children need is built here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  std::vector<std::string> envs = environment_of(cmd, base);
  std::vector<std::string> args;
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  // These point into args and envs, which must not change any more from here until execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int fds[2];
  // Close-on-exec makes the pipe the success signal: a successful execve closes the last write end
  // and the parent reads end of file, while a failure sends an int.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }

  pid_t first = ::fork();
  if (first < 0) {
    int err = errno;
    ::close(null_fd);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  if (first == 0) {
    ::close(fds[0]);
    pid_t second = ::fork();
    if (second < 0) fail_child(fds[1], errno);
    // The first child leaves at once. The second is then no child of the calling process, which
    // has only the first to reap.
    if (second > 0) ::_exit(0);
    if (::setsid() < 0) fail_child(fds[1], errno);
    // The signal mask and ignored signals survive execve, so both are reset; otherwise the
    // launched program would start with our blocked signals and an ignored SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(null_fd, fd) < 0) fail_child(fds[1], errno);
    // Nothing of ours leaks into the launched program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path->c_str(), argv.data(), envp.data());
    // Reached only if execve failed. The pipe can still be written because the range call above
    // marks descriptors to close on exec instead of closing them immediately.
    fail_child(fds[1], errno);
  }

  ::close(fds[1]);
  ::close(null_fd);
  int status = 0;
  // This cannot block on the pipe: an int fits into its buffer, so the children never wait for the
  // read below.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Ends with 0 bytes once all write ends are closed, which is why the parent closed its own
  // before.
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(std::error_code(err, std::generic_category()));
  // No error number arrived, but the first child did not end normally either, for instance because
  // a signal killed it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  return {};
}

Result that_detached(std::string_view target) {
  Result last = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  for (const auto& cmd : unix::commands(target)) {
    last = spawn_detached(cmd);
    // Success means the launcher was executed. If it later fails to open the target, the next one
    // is not tried.
    if (last) return last;
  }
  return last;
}
Result that_detached(std::string&& target) { return that_detached(std::string_view(target)); }
// A null pointer is treated as an empty target.
Result that_detached(const char* target) { return that_detached(std::string_view(target ? target : "")); }

namespace unix {

std::string option_safe_path(std::string_view target) {
  // "-a.pdf" becomes "./-a.pdf", which names the same file.
  if (!target.empty() && target.front() == '-') return "./" + std::string(target);
  return std::string(target);
}

std::vector<Command> commands(std::string_view target, const EnvGet& env) {
  return commands(target, env, wsl::is_wsl());
}

std::vector<Command> commands(std::string_view target, const EnvGet& env, bool on_wsl) {
  std::vector<Command> out;
  if (on_wsl) out.push_back(wsl::command(target, env));
  const std::string safe = option_safe_path(target);
  out.push_back({"xdg-open", {safe}, {}});
  out.push_back({"gio", {"open", safe}, {}});
  out.push_back({"gnome-open", {safe}, {}});
  // This launcher gets "--" to end its options, so the target is passed as it is.
  out.push_back({"kde-open", {"--", std::string(target)}, {}});
  // On WSL the first entry already went through adjust in wsl::command; a second pass would insert
  // the same changes twice.
  for (std::size_t i = on_wsl ? 1 : 0; i < out.size(); ++i) adjust(out[i], env);
  return out;
}

Command with_command(std::string target, std::string program, const EnvGet& env) {
  Command c{std::move(program), {std::move(target)}, {}};
  adjust(c, env);
  return c;
}

}  // namespace unix

namespace wsl {

bool is_wsl() {
  static const bool answer = [] {
    const std::string text = lower(read_small("/proc/sys/kernel/osrelease") + read_small("/proc/version"));
    if (text.find("microsoft") == std::string::npos) return false;
    // A container shares the host's kernel and shows the same version text, so Docker's marker
    // file rules it out.
    return ::access("/.dockerenv", F_OK) != 0;
  }();
  return answer;
}

std::string windows_form(std::string_view t, const std::optional<std::string>& distro) {
  if (!valid_utf8(t)) return std::string(t);
  auto slashes = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c == '/') c = '\\';
    return out;
  };
  // Drive mounts: "/mnt/c/Users/a" becomes "C:\Users\a", and "/mnt/c" or "/mnt/c/" becomes "C:\".
  // "/mnt/cd" is no drive, as a "/" or the end must follow the letter.
  if (t.starts_with("/mnt/") && t.size() > 5 && std::isalpha(static_cast<unsigned char>(t[5])) &&
      static_cast<unsigned char>(t[5]) < 0x80 && (t.size() == 6 || t[6] == '/')) {
    std::string w(1, static_cast<char>(std::toupper(static_cast<unsigned char>(t[5]))));
    w += ":\\";
    if (t.size() > 7) w += slashes(t.substr(7));
    return w;
  }
  // Other absolute paths go through the distribution's network share: "/home/a" in a distribution
  // named D becomes "\\wsl$\D\home\a". Relative paths, web addresses and targets without a known
  // distribution stay unchanged.
  if (t.starts_with("/") && distro && !distro->empty()) return "\\\\wsl$\\" + *distro + slashes(t);
  return std::string(t);
}

Command command(std::string_view target, const EnvGet& env) {
  std::optional<std::string> distro = env("WSL_DISTRO_NAME");
  if (distro && !valid_utf8(*distro)) distro.reset();
  // The script text is fixed and reads the target from the environment, so quotes or "$" in a path
  // are never parsed as PowerShell.
  Command c{"powershell.exe",
            {"-NoProfile", "-NonInteractive", "-Command", "Start-Process -FilePath $env:TIRVO_TARGET"},
            {}};
  adjust(c, env);
  c.env.emplace_back("TIRVO_TARGET", windows_form(target, distro));
  const auto wslenv = env("WSLENV");
  // Only variables listed in WSLENV cross over to a Windows program. An existing list is kept
  // behind ours: "A:B" becomes "TIRVO_TARGET:A:B".
  c.env.emplace_back("WSLENV", !wslenv || wslenv->empty() ? std::string("TIRVO_TARGET") : "TIRVO_TARGET:" + *wslenv);
  return c;
}

}  // namespace wsl

}  // namespace tirvo
