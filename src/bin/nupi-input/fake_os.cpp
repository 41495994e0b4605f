// The test build's stand-in for evdev and uinput, over a folder:
//   input/<name>   a device: a FIFO of 24-byte events the test writes (empty:
//                  would block; every writer closed: the device is gone)
//   state/<name>   its facts, one per line, read at every query:
//                  "name=<text>", "keys=<codes>", "caps=<codes>",
//                  "dev=<major>:<minor>", "fail=<what> ..." where what is
//                  open, name, keys, caps or dev; codes are numbers and
//                  ranges "a-b" separated by spaces
//   udev/c<M>:<m>  the udev record of a device
//   uinput         the virtual keyboard: present or not; receives the set-up
//                  record and the events
//   uinput.log     one line per uinput request
//   modprobe       modprobe's exit status; without it modprobe cannot start;
//                  status 0 makes uinput
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "os.hpp"

namespace nupi_input {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text, so a device without a state file simply has no facts.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One device's facts as they stood at one query. fails compares whole words: with "fail=open
// keys", "keys" fails and "key" does not.
struct State {
  std::map<std::string, std::string> facts;
  bool fails(std::string_view what) const {
    const auto it = facts.find("fail");
    if (it == facts.end()) return false;
    std::istringstream words(it->second);
    for (std::string w; words >> w;)
      if (w == what) return true;
    return false;
  }
};

// "29 47-49" sets 29, 47, 48 and 49; empty text sets nothing. Without a dash, find gives npos and
// substr takes the whole word.
Keys codes(const std::string& text) {
  Keys keys{};
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    const auto dash = w.find('-');
    const unsigned from = static_cast<unsigned>(std::stoul(w.substr(0, dash)));
    const unsigned to = dash == std::string::npos ? from : static_cast<unsigned>(std::stoul(w.substr(dash + 1)));
    for (unsigned c = from; c <= to; ++c) set_held(keys, c, true);
  }
  return keys;
}

// Answers the broker from the test's folder. Facts are read again at each query, so a test can
// change them while the broker runs. Queries receive only a descriptor, so names_ remembers which
// device each one was opened for; mutex_ guards that map.
class FakeOs final : public Os {
public:
  explicit FakeOs(fs::path folder) : folder_(std::move(folder)) {}

  std::optional<std::vector<std::string>> list_inputs() override {
    std::error_code ec;
    fs::directory_iterator it(folder_ / "input", ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // An error partway ends the listing with the names found so far; only a folder that cannot be
    // opened gives nothing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  fs::path input_path(const std::string& name) override { return folder_ / "input" / name; }

  std::expected<Fd, std::string> open_device(const fs::path& path) override {
    if (state(path.filename().string()).fails("open")) return std::unexpected(os_text(EACCES));
    // O_NONBLOCK matters twice: opening a FIFO for reading would otherwise wait for a writer, and
    // an empty one would block the read instead of giving EAGAIN.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    std::lock_guard lock(mutex_);
    // The system reuses descriptor numbers, so the assignment replaces the name left by a closed
    // device.
    names_[fd] = path.filename().string();
    return Fd(fd);
  }

  std::expected<std::string, std::string> device_name(const Fd& fd) override {
    return fact(fd, "name", [](const std::string& v) { return v; });
  }
  std::expected<Keys, std::string> held_keys(const Fd& fd) override { return fact(fd, "keys", codes); }
  std::expected<Keys, std::string> key_capabilities(const Fd& fd) override { return fact(fd, "caps", codes); }
  std::expected<std::pair<unsigned, unsigned>, std::string> device_numbers(const Fd& fd) override {
    auto text = fact(fd, "dev", [](const std::string& v) { return v; });
    if (!text) return std::unexpected(text.error());
    unsigned major = 0, minor = 0;
    char colon = 0;
    std::istringstream in(*text);
    // "13:64" gives 13 and 64; text without both numbers and the colon is refused.
    if (!(in >> major >> colon >> minor) || colon != ':') return std::unexpected(os_text(EINVAL));
    return std::pair{major, minor};
  }

  std::optional<std::string> udev_record(unsigned major, unsigned minor) override {
    const auto path = folder_ / "udev" / ("c" + std::to_string(major) + ":" + std::to_string(minor));
    std::error_code ec;
    // read_all cannot tell a missing record from an empty one, and the difference counts: examine
    // rejects a device without a record but takes an empty record as seat0.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return read_all(path);
  }

  ReadResult read_event(const Fd& fd, Event& event) override {
    unsigned char buf[event_size];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::would_block;
    // With every writer closed, read gives 0 bytes, which lands here, as does a partial event. A
    // test must therefore hold a writer open for as long as the device should exist.
    if (n != static_cast<ssize_t>(event_size)) return ReadResult::lost;
    event = decode(buf);
    return ReadResult::event;
  }

  bool uinput_present() override {
    std::error_code ec;
    return fs::exists(folder_ / "uinput", ec);
  }

  std::expected<int, std::string> modprobe_uinput() override {
    // Logged before the checks, so an attempt that cannot start is recorded too.
    log("modprobe -q uinput");
    std::error_code ec;
    if (!fs::exists(folder_ / "modprobe", ec)) return std::unexpected(os_text(ENOENT));
    const int status = std::stoi(read_all(folder_ / "modprobe"));
    // Opening in append mode creates the node without emptying one that exists; from then on
    // uinput_present says yes.
    if (status == 0) std::ofstream(folder_ / "uinput", std::ios::app);
    return status;
  }

  std::expected<Fd, std::string> open_uinput() override {
    const auto path = folder_ / "uinput";
    // There is no O_CREAT, so a missing node is an error. With O_APPEND, the set-up record and
    // later events pile up in the order written, also across several keyboards.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    return Fd(fd);
  }

  // Only records the request and never fails; enabling key 47 logs "UI_SET_KEYBIT 47".
  std::expected<void, std::string> uinput(const Fd&, Uinput request, int arg) override {
    switch (request) {
      case Uinput::set_evbit: log("UI_SET_EVBIT " + std::to_string(arg)); break;
      case Uinput::set_keybit: log("UI_SET_KEYBIT " + std::to_string(arg)); break;
      case Uinput::dev_create: log("UI_DEV_CREATE"); break;
      case Uinput::dev_destroy: log("UI_DEV_DESTROY"); break;
    }
    return {};
  }

  std::expected<void, std::string> write(const Fd& fd, const void* bytes, std::size_t size) override {
    const ssize_t n = ::write(fd.get(), bytes, size);
    if (n < 0) return std::unexpected(os_text(errno));
    // A short write is an error, so success means the whole record or event went out.
    if (static_cast<std::size_t>(n) != size) return std::unexpected(os_text(EIO));
    return {};
  }

private:
  State state(const std::string& name) {
    State s;
    std::istringstream lines(read_all(folder_ / "state" / name));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      // The split is at the first equals sign, so "name=a=b" names the device "a=b". Lines without
      // one are skipped, and a repeated key keeps its last value.
      if (eq != std::string::npos) s.facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
  }

  // Looks up one fact of an open device and converts it with make, whose result sets the return
  // type. The lock covers only the name lookup, not the file reading.
  template <class F>
  auto fact(const Fd& fd, const std::string& key, F make) -> std::expected<decltype(make(std::string())), std::string> {
    std::string name;
    {
      std::lock_guard lock(mutex_);
      name = names_[fd.get()];
    }
    const auto s = state(name);
    if (s.fails(key)) return std::unexpected(os_text(EIO));
    const auto it = s.facts.find(key);
    if (it == s.facts.end()) {
      // A device must state its numbers and its name to answer those queries; missing keys or caps
      // just mean none.
      if (key == "dev" || key == "name") return std::unexpected(os_text(ENOTTY));
      return make(std::string());
    }
    return make(it->second);
  }

  // The stream closes at the end of the statement, so each line is in the file before the call
  // returns.
  void log(const std::string& line) { std::ofstream(folder_ / "uinput.log", std::ios::app) << line << '\n'; }

  fs::path folder_;
  std::mutex mutex_;
  std::map<int, std::string> names_;
};

}  // namespace

std::unique_ptr<Os> fake_os(const fs::path& folder) { return std::make_unique<FakeOs>(folder); }

}  // namespace nupi_input
