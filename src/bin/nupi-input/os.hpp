#pragma once
// The broker's one door to the kernel's input devices and uinput. The
// broker on a user's machine uses the real evdev and uinput calls; a test
// build can stand in a folder of FIFOs and state files instead (see
// fake_os.cpp), which the tests provide.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace nupi_input {

// An open file, closed when it goes.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

// The operating-system text of errno `err`.
std::string os_text(int err);

// One 24-byte input event: seconds, microseconds, type, code, value, in
// native byte order.
struct Event {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};
inline constexpr std::size_t event_size = 24;
void encode(const Event& e, unsigned char (&out)[event_size]);
Event decode(const unsigned char (&in)[event_size]);

inline constexpr std::uint16_t ev_syn = 0, ev_key = 1;
inline constexpr std::uint16_t syn_report = 0, syn_dropped = 3;

enum class ReadResult { event, would_block, lost };

// The uinput requests the broker makes.
enum class Uinput { set_evbit, set_keybit, dev_create, dev_destroy };

class Os {
public:
  virtual ~Os() = default;

  // The file names in the input-device folder; nothing if it cannot be listed.
  virtual std::optional<std::vector<std::string>> list_inputs() = 0;
  // The path of a device by its file name.
  virtual std::filesystem::path input_path(const std::string& name) = 0;
  virtual std::expected<Fd, std::string> open_device(const std::filesystem::path& path) = 0;
  virtual std::expected<std::string, std::string> device_name(const Fd& fd) = 0;
  virtual std::expected<Keys, std::string> held_keys(const Fd& fd) = 0;
  virtual std::expected<Keys, std::string> key_capabilities(const Fd& fd) = 0;
  // Major and minor device numbers of the open node.
  virtual std::expected<std::pair<unsigned, unsigned>, std::string> device_numbers(const Fd& fd) = 0;
  // udev's run-time record of a character device; nothing if unreadable.
  virtual std::optional<std::string> udev_record(unsigned major, unsigned minor) = 0;
  virtual ReadResult read_event(const Fd& fd, Event& event) = 0;

  // Whether the uinput node's status can be read.
  virtual bool uinput_present() = 0;
  // Runs modprobe for uinput and waits: its exit status (-1 for a signal),
  // or the text of why it could not start.
  virtual std::expected<int, std::string> modprobe_uinput() = 0;
  virtual std::expected<Fd, std::string> open_uinput() = 0;
  virtual std::expected<void, std::string> uinput(const Fd& fd, Uinput request, int arg) = 0;
  // One write of all of `bytes`.
  virtual std::expected<void, std::string> write(const Fd& fd, const void* bytes, std::size_t size) = 0;
};

// The kernel's own interfaces.
std::unique_ptr<Os> linux_os();
#ifdef NUPI_TESTING
// The stand-in over `folder` (layout in fake_os.cpp).
std::unique_ptr<Os> fake_os(const std::filesystem::path& folder);
#endif

}  // namespace nupi_input
