// nupi-dnf-update: upgrades the installed nupi package unattended, following
// the administrator's DNF Automatic settings. The package's drop-ins for DNF
// Automatic's services run it as root with one argument naming the mode.
//
// It decides one thing (whether automatic installation is on), runs DNF with
// a private configuration built from dnf.conf and DNF Automatic's `base`
// overrides, confines both DNF runs to the one package and prints at most one
// status line. Standard library only: it must run on any rpm system.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace nupi_dnf_update {

// Option name (lower-case ASCII) to value, ordered by the bytes of the name.
using Options = std::map<std::string, std::string>;

constexpr std::string_view PREFIX = "Nupi automatic update: ";
constexpr std::string_view OFF_LINE = "Nupi: automatic installation is off; leaving Nupi installed as it is.\n";
constexpr std::string_view NO_UPDATE_LINE = "Nupi: no eligible update.\n";
constexpr std::string_view PACKAGE = "nupi";
constexpr const char* DNF_CONF = "/etc/dnf/dnf.conf";
constexpr const char* DNF4_UNIT = "/usr/lib/systemd/system/dnf-automatic.service";
constexpr const char* DNF5_UNIT = "/usr/lib/systemd/system/dnf5-automatic.service";
// DNF's exit code of check-upgrade when updates are available.
constexpr int UPDATES_AVAILABLE = 100;

std::string system_text(int err) { return std::strerror(err); }

// --- white space -------------------------------------------------------------
// DNF's files are UTF-8; white space is every character with Unicode's
// White_Space property. Bytes that are not valid UTF-8 are never white space.

// Bytes of the white-space character that `s` starts with, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2) return b(1) == 0x85 || b(1) == 0xa0 ? 2 : 0;     // U+0085, U+00A0
  if (c == 0xe1) return b(1) == 0x9a && b(2) == 0x80 ? 3 : 0;     // U+1680
  if (c == 0xe3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;     // U+3000
  if (c == 0xe2) {
    unsigned d = b(1), e = b(2);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (d == 0x81 && e == 0x9f) return 3;  // U+205F
  }
  return 0;
}

std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = space_at(s.substr(i))) i += n;
  return i;
}

std::size_t trailing_space(std::string_view s) {
  std::size_t end = s.size();
  for (;;) {
    // Lead bytes of the sequences above are never continuation bytes, so a
    // match at the 1-, 2- or 3-byte tail is a whole character.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= end && !n; ++len)
      if (space_at(s.substr(end - len, len)) == len) n = len;
    if (!n) return s.size() - end;
    end -= n;
  }
}

std::string_view trim(std::string_view s) {
  s.remove_prefix(leading_space(s));
  s.remove_suffix(trailing_space(s));
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Calls `each` with every line of `text`: split at line feeds, a carriage
// return before the feed dropped, the last line needing no feed.
template <typename Each>
auto for_each_line(std::string_view text, Each&& each) -> decltype(each(text)) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (auto r = each(line); !r) return r;
  }
  return {};
}

// --- reading and merging -------------------------------------------------------

// The options of every occurrence of section `wanted` in `text`. Headers of
// every section are checked; other lines outside `wanted` are not.
std::expected<Options, std::string> ini_options(std::string_view text, std::string_view wanted) {
  Options options;
  bool inside = false;
  std::optional<std::pair<std::string, std::size_t>> last;  // name and indentation of its line
  auto read = for_each_line(text, [&](std::string_view raw) -> std::expected<void, std::string> {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') return {};
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid DNF configuration section");
      std::string_view after = trim(line.substr(close + 1));
      if (!after.empty() && after[0] != '#' && after[0] != ';')
        return std::unexpected("unsupported text after DNF configuration section");
      inside = line.substr(1, close - 1) == wanted;
      last.reset();
      return {};
    }
    if (!inside) return {};
    std::size_t indent = leading_space(raw);
    if (last && indent > last->second) {
      std::string& value = options[last->first];
      value += ' ';
      value += line;
      return {};
    }
    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(':');
    if (sep == std::string_view::npos) return std::unexpected("unsupported dnf automatic configuration syntax");
    std::string name = ascii_lower(trim(line.substr(0, sep)));
    options[name] = std::string(trim(line.substr(sep + 1)));
    last.emplace(std::move(name), indent);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return options;
}

// Moves the options of `source` into `target`. "exclude" is DNF's old name of
// "excludepkgs"; the package lists are joined, everything else replaced.
void merge_options(Options& target, Options source) {
  for (auto& [name, value] : source) {
    std::string key = name == "exclude" ? "excludepkgs" : name;
    if (key == "excludepkgs" || key == "includepkgs") {
      std::string& have = target[key];
      if (have.empty()) {
        have = std::move(value);
      } else if (!value.empty()) {
        have += ' ';
        have += value;
      }
    } else {
      target[key] = std::move(value);
    }
  }
}

// The name of the section that `line` opens, if it opens one.
std::optional<std::string> merged_config(std::string_view line) {
  line = trim(line);
  if (line.empty() || line[0] != '[') return std::nullopt;
  std::size_t close = line.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(1, close - 1));
}

// The whole private configuration: every section of dnf.conf and "main",
// sorted, with the base options merged into "main".
std::expected<std::string, std::string> private_config_text(std::string_view dnf_conf, const Options& base) {
  std::set<std::string> names{"main"};
  (void)for_each_line(dnf_conf, [&](std::string_view line) -> std::expected<void, std::string> {
    if (auto name = merged_config(line)) names.insert(std::move(*name));
    return {};
  });
  std::string text;
  for (const std::string& name : names) {
    auto read = ini_options(dnf_conf, name);
    if (!read) return std::unexpected(read.error());
    Options options;
    merge_options(options, std::move(*read));
    if (name == "main") merge_options(options, base);
    text += '[' + name + "]\n";
    for (const auto& [key, value] : options) text += key + '=' + value + '\n';
  }
  return text;
}

// DNF Automatic's drop-in folders are not read by this helper, so a folder
// holding configuration is refused rather than silently left out.
std::expected<void, std::string> reject_config_directory(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    // A name whose only dot is its first character has no extension.
    std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "conf") == 0)
      return std::unexpected(
          "DNF Automatic configuration folders are not supported by this Nupi version; use /etc/dnf/automatic.conf");
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

// --- files and processes -------------------------------------------------------

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The private DNF configuration file. It is created new and never replaces
// a file that is there; dropping the owner deletes it.
class PrivateConfig {
public:
  static std::expected<PrivateConfig, std::string> create(std::string path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot create private DNF configuration: " + system_text(errno));
    PrivateConfig owner(std::move(path));
    bool written = write_all(fd, text);
    int err = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) return std::unexpected("cannot write private DNF configuration: " + system_text(err));
    return owner;
  }

  PrivateConfig(PrivateConfig&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateConfig& operator=(PrivateConfig&&) = delete;
  ~PrivateConfig() {
    if (!path_.empty()) ::unlink(path_.c_str());  // a failure to delete is ignored
  }

  const std::string& path() const { return path_; }

private:
  explicit PrivateConfig(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Starts `program` with `args`, waits for it and returns its wait status.
std::expected<int, std::string> run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // This program ignores SIGPIPE; DNF gets the default back.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected("cannot run " + program + ": " + system_text(err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("cannot wait for " + program + ": " + system_text(errno));
  }
  return status;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(status);
}

// --- the update ------------------------------------------------------------------

struct Mode {
  const char* program;
  std::vector<const char*> files;  // DNF Automatic's files, later ones win
  bool apply;                      // start value of the apply flag
  bool commands;                   // whether `commands` is read
};

const Mode DNF4{"/usr/bin/dnf", {"/etc/dnf/automatic.conf"}, false, true};
const Mode DNF4_INSTALL{"/usr/bin/dnf", {"/etc/dnf/automatic.conf"}, true, false};
const Mode DNF5{"/usr/bin/dnf5",
                {"/usr/share/dnf5/dnf5-plugins/automatic.conf", "/etc/dnf/dnf5-plugins/automatic.conf",
                 "/etc/dnf/automatic.conf"},
                false,
                true};

// Where dnf-automatic.service is DNF 5's unit under its old name, "dnf4"
// means DNF 5.
bool dnf4_unit_is_dnf5() {
  std::error_code ec4, ec5;
  auto dnf4 = std::filesystem::canonical(DNF4_UNIT, ec4);
  auto dnf5 = std::filesystem::canonical(DNF5_UNIT, ec5);
  return !ec4 && !ec5 && dnf4 == dnf5;
}

std::expected<bool, std::string> apply_value(std::string_view value) {
  std::string word = ascii_lower(trim(value));
  if (word == "1" || word == "yes" || word == "on" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::unexpected("invalid apply_updates in dnf automatic configuration");
}

// One whole run. Yields the status line to print (perhaps none) once the
// private file is gone, or the failure text.
std::expected<std::string, std::string> update(const std::vector<std::string_view>& args) {
  const Mode* mode = nullptr;
  std::string_view word = args.empty() ? std::string_view{} : args[0];
  if (word == "dnf4") mode = dnf4_unit_is_dnf5() ? &DNF5 : &DNF4;
  else if (word == "dnf4-install") mode = &DNF4_INSTALL;
  else if (word == "dnf5") mode = &DNF5;
  if (!mode) return std::unexpected("expected dnf4, dnf4-install or dnf5");

  if (mode == &DNF5) {
    for (const char* folder : {"/usr/share/dnf5/dnf5-plugins/automatic.conf.d", "/etc/dnf/automatic.conf.d"})
      if (auto ok = reject_config_directory(folder); !ok) return std::unexpected(ok.error());
  }

  bool apply = mode->apply;
  Options base;
  for (const char* file : mode->files) {
    auto text = read_file(file);
    if (!text && text.error() == ENOENT) continue;
    if (!text) return std::unexpected(std::string(file) + ": " + system_text(text.error()));
    if (mode->commands) {
      auto commands = ini_options(*text, "commands");
      if (!commands) return std::unexpected(commands.error());
      if (auto it = commands->find("apply_updates"); it != commands->end()) {
        auto on = apply_value(it->second);
        if (!on) return std::unexpected(on.error());
        apply = *on;
      }
    }
    auto options = ini_options(*text, "base");
    if (!options) return std::unexpected(options.error());
    merge_options(base, std::move(*options));
  }
  if (!apply) return std::string(OFF_LINE);

  auto dnf_conf = read_file(DNF_CONF);
  if (!dnf_conf) return std::unexpected("cannot read dnf.conf: " + system_text(dnf_conf.error()));
  auto text = private_config_text(*dnf_conf, base);
  if (!text) return std::unexpected(text.error());

  auto config = PrivateConfig::create("/run/nupi-dnf-update-" + std::to_string(::getpid()) + ".conf", *text);
  if (!config) return std::unexpected(config.error());

  const std::string program = mode->program;
  auto checked = run(program, {"--config", config->path(), "--refresh", "check-upgrade", std::string(PACKAGE)});
  if (!checked) return std::unexpected(checked.error());
  if (exited_with(*checked, 0)) return std::string(NO_UPDATE_LINE);
  if (!exited_with(*checked, UPDATES_AVAILABLE)) return std::unexpected("Nupi update check failed: " + describe(*checked));

  auto upgraded = run(program, {"--config", config->path(), "--assumeyes", "upgrade", std::string(PACKAGE)});
  if (!upgraded) return std::unexpected(upgraded.error());
  if (!exited_with(*upgraded, 0)) return std::unexpected("Nupi update failed: " + describe(*upgraded));
  return std::string();
}

// A closed output is ignored: the status line is a courtesy.
void say(int fd, std::string_view line) { (void)write_all(fd, line); }

}  // namespace nupi_dnf_update

int main(int argc, char** argv) {
  using namespace nupi_dnf_update;
  // A closed output must not turn an upgrade into death by signal, and DNF's
  // end must be ours to wait for whatever the caller left set.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto done = update(args);
  if (!done) {
    say(STDERR_FILENO, std::string(PREFIX) + done.error() + "\n");
    return 1;
  }
  say(STDOUT_FILENO, *done);
  return 0;
}
