#pragma once
// A folder of stand-in devices for the broker's device and keyboard code:
// each device a FIFO the test writes events into, with its state file and
// udev record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "devices.hpp"
#include "test_support/temp_dir.hpp"

namespace fake_input {

namespace fs = std::filesystem;
using namespace nupi_input;

class Folder {
public:
  Folder() : dir_("/tmp/nupi-input-tests", "devices-") {
    fs::create_directories(dir_.path / "input");
    fs::create_directories(dir_.path / "state");
    fs::create_directories(dir_.path / "udev");
    os = fake_os(dir_.path);
    send = [this](const std::string& line) -> std::expected<void, std::string> {
      lines.push_back(line);
      return {};
    };
  }
  ~Folder() {
    for (auto& [name, fd] : writers_) ::close(fd);
  }

  const fs::path& path() const { return dir_.path; }

  // A device node that the broker can open: its writer stays open until
  // unplug(). caps and keys are code lists ("1-255", "29 42").
  void plug(const std::string& name, const std::string& caps, const std::string& keys = "",
            const std::string& udev = "E:ID_INPUT=1\n", const std::string& device_name = "Test device") {
    const auto node = dir_.path / "input" / name;
    ::mkfifo(node.c_str(), 0600);
    // Read and write: keeps the FIFO open without a reader waiting.
    writers_[name] = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string dev = "13:" + std::to_string(64 + static_cast<int>(writers_.size()));
    std::ofstream(dir_.path / "state" / name) << "name=" << device_name << "\ncaps=" << caps << "\nkeys=" << keys
                                              << "\ndev=" << dev << "\n";
    if (!udev.empty()) std::ofstream(dir_.path / "udev" / ("c" + dev)) << udev;
  }
  // The device's writer closes (reading then finds it gone); with `remove`
  // its node leaves the folder too.
  void unplug(const std::string& name, bool remove = true) {
    ::close(writers_[name]);
    writers_.erase(name);
    if (remove) fs::remove(dir_.path / "input" / name);
  }
  void set_state(const std::string& name, const std::string& key, const std::string& value) {
    std::map<std::string, std::string> facts;
    std::ifstream in(dir_.path / "state" / name);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    in.close();
    facts[key] = value;
    std::ofstream out(dir_.path / "state" / name);
    for (const auto& [k, v] : facts) out << k << '=' << v << '\n';
  }
  void event(const std::string& name, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    Event e;
    e.sec = 1, e.usec = 2, e.type = type, e.code = code, e.value = value;
    unsigned char bytes[event_size];
    encode(e, bytes);
    if (::write(writers_.at(name), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) throw std::runtime_error("write");
  }
  void key(const std::string& name, std::uint16_t code, std::int32_t value) {
    event(name, ev_key, code, value);
    event(name, ev_syn, syn_report, 0);
  }
  // A key press or release as the kernel would see it: the event, and the
  // held state that a key query then answers.
  void hold(const std::string& name, std::uint16_t code, bool on) {
    held_[name][code] = on;
    std::string keys;
    for (const auto& [c, down] : held_[name])
      if (down) keys += std::to_string(c) + " ";
    set_state(name, "keys", keys);
    key(name, code, on ? 1 : 0);
  }
  void scan() { nupi_input::scan(*os, devices, send); }
  void step() {
    auto done = read_step(*os, devices, last_mods, send);
    if (!done) throw std::runtime_error(done.error());
  }
  // The lines sent since the last call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::unique_ptr<Os> os;
  Devices devices;
  std::uint32_t last_mods = 0;
  std::vector<std::string> lines;
  Send send;

private:
  test_support::TempDir dir_;
  std::map<std::string, int> writers_;
  std::map<std::string, std::map<std::uint16_t, bool>> held_;
};

inline const std::string keyboard_caps = "1-255";
inline const std::string mouse_caps = "272-279";

}  // namespace fake_input
