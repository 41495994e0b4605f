/*
 * Carries out the Os interface with real system calls on evdev, udev's run-time files and uinput.
 * LinuxOs has no fields: each open file is handed to the caller as an Fd, which closes it, and
 * comes back as an argument for later queries. System-call failures become values, mostly the
 * errno text, taken before another call can change errno. encode and decode turn events into the
 * 24 bytes that are written and read.
 */
#include "os.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nupi_input {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, moving an Fd onto itself would close the file and keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // release leaves the source at -1, so just one of the two closes the file.
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_text(int err) {
  char buf[256];
  // The GNU form of strerror_r may return a fixed text and leave buf unused, so the returned
  // pointer is what counts. Error 2 gives "No such file or directory (os error 2)".
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// The fields lie at 0, 8, 16, 18 and 20 and end at 24, without padding. memcpy also spares the
// buffer any alignment need.
void encode(const Event& e, unsigned char (&out)[event_size]) {
  std::memcpy(out, &e.sec, 8);
  std::memcpy(out + 8, &e.usec, 8);
  std::memcpy(out + 16, &e.type, 2);
  std::memcpy(out + 18, &e.code, 2);
  std::memcpy(out + 20, &e.value, 4);
}

Event decode(const unsigned char (&in)[event_size]) {
  Event e;
  std::memcpy(&e.sec, in, 8);
  std::memcpy(&e.usec, in + 8, 8);
  std::memcpy(&e.type, in + 16, 2);
  std::memcpy(&e.code, in + 18, 2);
  std::memcpy(&e.value, in + 20, 4);
  return e;
}

namespace {

static_assert(sizeof(input_event) == event_size, "a 64-bit kernel's input event");

class LinuxOs final : public Os {
public:
  std::optional<std::vector<std::string>> list_inputs() override {
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev/input", ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // A failure while stepping keeps the names already found; only a failed opening gives nothing.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  std::filesystem::path input_path(const std::string& name) override { return std::filesystem::path("/dev/input") / name; }

  std::expected<Fd, std::string> open_device(const std::filesystem::path& path) override {
    // read_step drains a device until it would block, so a blocking file would stall the whole
    // main loop there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    return Fd(fd);
  }

  std::expected<std::string, std::string> device_name(const Fd& fd) override {
    char name[256] = {};
    if (::ioctl(fd.get(), EVIOCGNAME(sizeof name), name) < 0) return std::unexpected(os_text(errno));
    // strnlen keeps the length inside the buffer even if a long name leaves no room for its NUL.
    return std::string(name, ::strnlen(name, sizeof name));
  }

  std::expected<Keys, std::string> held_keys(const Fd& fd) override {
    Keys keys{};
    // The kernel fills a bitmap with one bit per key code, set while that key is down.
    if (::ioctl(fd.get(), EVIOCGKEY(keys.size()), keys.data()) < 0) return std::unexpected(os_text(errno));
    return keys;
  }

  std::expected<Keys, std::string> key_capabilities(const Fd& fd) override {
    Keys bits{};
    // The same bitmap form, but for the codes the device is able to send, pressed or not.
    if (::ioctl(fd.get(), EVIOCGBIT(EV_KEY, bits.size()), bits.data()) < 0) return std::unexpected(os_text(errno));
    return bits;
  }

  std::expected<std::pair<unsigned, unsigned>, std::string> device_numbers(const Fd& fd) override {
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return std::unexpected(os_text(errno));
    // st_rdev is the device the node stands for, the number udev's records are filed under; st_dev
    // would be that of the file system holding the node.
    return std::pair{::major(st.st_rdev), ::minor(st.st_rdev)};
  }

  std::optional<std::string> udev_record(unsigned major, unsigned minor) override {
    std::ifstream in("/run/udev/data/c" + std::to_string(major) + ":" + std::to_string(minor), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
  }

  ReadResult read_event(const Fd& fd, Event& event) override {
    unsigned char buf[event_size];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::would_block;
    // An unplugged device makes read fail with ENODEV, which ends here like any result that is not
    // one whole event.
    if (n != static_cast<ssize_t>(event_size)) return ReadResult::lost;
    event = decode(buf);
    return ReadResult::event;
  }

  bool uinput_present() override {
    struct stat st {};
    // This tests presence, not permission: open_uinput may still fail afterwards.
    return ::stat("/dev/uinput", &st) == 0;
  }

  // A close-on-exec pipe tells a failed start from a failed modprobe. If execve succeeds, the
  // write end closes and the parent reads 0 bytes; if it fails, the child sends errno through it.
  std::expected<int, std::string> modprobe_uinput() override {
    // Nothing modprobe prints may enter the protocol on standard output,
    // and it gets no descriptor of ours besides standard error.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return std::unexpected(os_text(errno));
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) < 0) {
      // Saved first, since the closing calls may overwrite errno.
      const int err = errno;
      ::close(null);
      return std::unexpected(os_text(err));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(null), ::close(ready[0]), ::close(ready[1]);
      return std::unexpected(os_text(err));
    }
    // The child makes plain system calls and builds no strings before execve: a lock another
    // thread held at the fork would stay locked here.
    if (pid == 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      // The pipe moves to descriptor 3 so that everything from 4 up can be closed in one call.
      // dup2 clears close-on-exec on the copy, so the flag is set again before execve; otherwise
      // modprobe would hold the pipe open and the parent would wait for its end.
      if (ready[1] != 3) {
        ::dup2(ready[1], 3);
      } else {
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
      }
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      char* const argv[] = {const_cast<char*>("/sbin/modprobe"), const_cast<char*>("-q"),
                            const_cast<char*>("uinput"), nullptr};
      // A fixed environment, so modprobe sees none of the broker's own variables.
      char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
      ::execve(argv[0], argv, envp);
      const int err = errno;
      (void)!::write(3, &err, sizeof err);
      ::_exit(127);
    }
    ::close(null);
    ::close(ready[1]);
    // The parent has just closed its own write end; with that still open, the read below would
    // never see the end of the pipe.
    int exec_err = 0;
    ssize_t got;
    do got = ::read(ready[0], &exec_err, sizeof exec_err);
    while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    int status = 0;
    // The child is waited for even when execve failed, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before the status, because the child's 127 would otherwise pass for modprobe's own
    // exit status.
    if (got == static_cast<ssize_t>(sizeof exec_err)) return std::unexpected(os_text(exec_err));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::expected<Fd, std::string> open_uinput() override {
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    return Fd(fd);
  }

  std::expected<void, std::string> uinput(const Fd& fd, Uinput request, int arg) override {
    int r = -1;
    switch (request) {
      // The two set requests use arg, an event type or a key code; create and destroy ignore it.
      case Uinput::set_evbit: r = ::ioctl(fd.get(), UI_SET_EVBIT, arg); break;
      case Uinput::set_keybit: r = ::ioctl(fd.get(), UI_SET_KEYBIT, arg); break;
      case Uinput::dev_create: r = ::ioctl(fd.get(), UI_DEV_CREATE); break;
      case Uinput::dev_destroy: r = ::ioctl(fd.get(), UI_DEV_DESTROY); break;
    }
    if (r < 0) return std::unexpected(os_text(errno));
    return {};
  }

  std::expected<void, std::string> write(const Fd& fd, const void* bytes, std::size_t size) override {
    const ssize_t n = ::write(fd.get(), bytes, size);
    if (n < 0) return std::unexpected(os_text(errno));
    // A partly written record or event is reported as an I/O error and the rest is not retried.
    if (static_cast<std::size_t>(n) != size) return std::unexpected(os_text(EIO));
    return {};
  }
};

}  // namespace

std::unique_ptr<Os> linux_os() { return std::make_unique<LinuxOs>(); }

}  // namespace nupi_input
