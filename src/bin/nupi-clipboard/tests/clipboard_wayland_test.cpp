// The Wayland clipboard client against a real compositor (headless sway),
// with wl-copy and wl-paste as the other applications.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "wayland_client.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_shell;

// Calls the client functions inside the test process and compares their results with what wl-copy
// offers and wl-paste receives. Reading is checked against bytes copied by the other application,
// owning by pasting the offer back. Results carry either a value or an error text, and the texts
// are compared literally. The connection cases change the environment of the whole process, so
// they put the display back before they check the outcome; the clean-up after each case needs it
// to clear the clipboard.
class WaylandClipboard : public ::testing::Test {
 protected:
  void TearDown() override { run_shell("timeout 5 wl-copy --clear >/dev/null 2>&1"); }

  // Another application copies `bytes` as `type` (wl-copy keeps serving).
  void copy(const std::string& type, const std::string& bytes) {
    const auto file = dir_.path / "copy";
    // The stream is a temporary, so the file is flushed and closed before the shell command opens
    // it. Binary content with zero bytes could not travel on a command line.
    std::ofstream(file, std::ios::binary) << bytes;
    const auto r = run_shell("timeout 5 wl-copy --type '" + type + "' <'" + file.string() + "' >/dev/null 2>&1");
    ASSERT_EQ(r.code, 0);
  }

  // What another application pastes of `type`, byte for byte.
  std::string paste(const std::string& type) {
    const auto file = dir_.path / "paste";
    fs::remove(file);
    // The shell creates the file before wl-paste runs, so a failed paste reads back as an empty
    // string, just like empty content.
    run_shell("timeout 5 wl-paste -n -t '" + type + "' >'" + file.string() + "' 2>/dev/null");
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Sorting makes the result independent of the order in which types are offered, so expected
  // lists are written in alphabetical order.
  std::string listed() { return run_shell("timeout 5 wl-paste -l 2>/dev/null | sort").out; }

  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-wl-"};
};

TEST_F(WaylandClipboard, TheOneSeatAnswersItsName) {
  auto name = clipboard_wayland::seat_name();
  ASSERT_TRUE(name) << name.error();
  // sway names it; KWin's virtual session answers an empty name.
  if (getenv("NUPI_KWIN_PID")) EXPECT_EQ(*name, "");
  else EXPECT_EQ(*name, "seat0");
}

TEST_F(WaylandClipboard, ReadsExactlyTheBytesOfTheAskedType) {
  // The length is given because the literal holds zero bytes, and the first of them would
  // otherwise end the string.
  std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
  // As 7 is odd, the low byte of i * 7 runs through all 256 values before repeating. The total of
  // 300,011 bytes exceeds the usual 64 KiB of a Linux pipe, so one read cannot fetch it.
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7));
  const struct {
    const char* type;
    std::string bytes;
  } cases[] = {
      {"text/plain;charset=utf-8", "dictated text\n  with spaces  "},
      {"image/png", binary},
      {"application/x-empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    copy(c.type, c.bytes);
    auto types = clipboard_wayland::types();
    ASSERT_TRUE(types) << types.error();
    EXPECT_NE(std::find(types->begin(), types->end(), c.type), types->end());
    // The limit equals the exact size, so it has to be inclusive. For the empty content it is 0,
    // and the answer must be an empty string, not an error.
    auto got = clipboard_wayland::read(c.type, c.bytes.size());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST_F(WaylandClipboard, MoreThanTheLimitIsRefused) {
  copy("application/octet-stream", std::string(70000, 'x'));
  // One byte less than the 70,000 on offer: the read fails as a whole instead of returning the
  // first 69,999 bytes.
  auto over = clipboard_wayland::read("application/octet-stream", 69999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "clipboard is too large to borrow safely");
  auto exact = clipboard_wayland::read("application/octet-stream", 70000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 70000u);
}

TEST_F(WaylandClipboard, AnEmptyClipboardHasNoTypes) {
  copy("text/plain", "gone soon");
  run_shell("timeout 5 wl-copy --clear >/dev/null 2>&1");
  // Having no types is a successful, empty answer, whereas reading a type from the same empty
  // clipboard is an error.
  auto types = clipboard_wayland::types();
  ASSERT_TRUE(types) << types.error();
  EXPECT_TRUE(types->empty());
  auto got = clipboard_wayland::read("text/plain", 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The clipboard of the requested seat is empty");
}

TEST_F(WaylandClipboard, WithoutACompositorTheClientSaysSo) {
  // This has to be a copy, since the setenv below may invalidate the pointer that getenv returned.
  const std::string was = std::getenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_DISPLAY", "nupi-no-such-display", 1);
  auto name = clipboard_wayland::seat_name();
  auto types = clipboard_wayland::types();
  // The display is restored ahead of the first ASSERT, which would leave the case at once on
  // failure.
  setenv("WAYLAND_DISPLAY", was.c_str(), 1);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), "Couldn't connect to the Wayland compositor");
  ASSERT_FALSE(types);
  EXPECT_EQ(types.error(), "Couldn't connect to the Wayland compositor");
}

TEST_F(WaylandClipboard, AHandedOverSocketIsReadOnceAndItsFaultsNamed) {
  // Duplicating and closing at once yields a plausible descriptor number that is no longer open.
  const int closed = [] {
    int fd = dup(0);
    close(fd);
    return fd;
  }();
  // Garbage is whatever does not read wholly as an int: no digits, a trailing letter, a leading
  // blank, or 99999999999, which is above 2147483647. The value -1 does parse, so it fails later,
  // together with the closed descriptor.
  const std::pair<std::string, std::string> cases[] = {
      {"", "WAYLAND_SOCKET was set but contained garbage"},
      {"seven", "WAYLAND_SOCKET was set but contained garbage"},
      {"12x", "WAYLAND_SOCKET was set but contained garbage"},
      {" 3", "WAYLAND_SOCKET was set but contained garbage"},
      {"99999999999", "WAYLAND_SOCKET was set but contained garbage"},
      {"-1", "Couldn't open the provided Wayland socket"},
      {std::to_string(closed), "Couldn't open the provided Wayland socket"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    setenv("WAYLAND_SOCKET", value.c_str(), 1);
    auto name = clipboard_wayland::seat_name();
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), text);
    // The socket is spent: the next connection goes to the display again.
    EXPECT_EQ(std::getenv("WAYLAND_SOCKET"), nullptr);
    auto again = clipboard_wayland::seat_name();
    EXPECT_TRUE(again) << again.error();
  }

  // A socket already connected to the compositor is used as it is.
  const std::string display = std::getenv("WAYLAND_DISPLAY");
  // An absolute display name is the socket's path itself; a plain name is looked up in the runtime
  // folder.
  std::string path = display.starts_with('/') ? display : std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + display;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly smaller leaves room for the final zero byte. path.copy writes none, so it comes from
  // the zeroed address.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);
  // With no display to fall back on, success can only come from the descriptor handed over.
  unsetenv("WAYLAND_DISPLAY");
  auto name = clipboard_wayland::seat_name();
  setenv("WAYLAND_DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(name) << name.error();
}

TEST_F(WaylandClipboard, OwnOffersExactlyItsPairsAndTheHintOnlyWithALease) {
  std::string binary("\0\x01\xfe\xff\n", 5);
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(i * 13));
  // The hint is missing from the borrow's offer but expected in its list: own() adds it when the
  // lease type is among the pairs, and the plain copy must show no trace of it.
  const struct {
    const char* name;
    clipboard_wayland::Offer offer;
    std::string listed;
  } cases[] = {
      {"a copy", {{"text/plain;charset=utf-8", " text "}, {"image/png", binary}}, "image/png\ntext/plain;charset=utf-8\n"},
      {"a borrow",
       {{"text/plain", "dictated"}, {"application/x-nupi-clipboard-lease", "1:2.000000003"}},
       "application/x-nupi-clipboard-lease\ntext/plain\nx-kde-passwordManagerHint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clipboard_wayland::own(c.offer);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(clipboard_wayland::serving());
    EXPECT_EQ(listed(), c.listed);
    // This thread waits while wl-paste runs, so the offer has to be served apart from it.
    for (const auto& [type, bytes] : c.offer) EXPECT_EQ(paste(type), bytes) << type;
  }
  // The loop ended with the borrow, whose offer is still in place here.
  EXPECT_EQ(paste("x-kde-passwordManagerHint"), "secret");

  // Another application copies: the helper's selection is no longer served.
  copy("text/plain", "theirs");
  // The loss is learned from the compositor some time after the other copy, hence the polling.
  EXPECT_TRUE(test_support::eventually([] { return !clipboard_wayland::serving(); }, std::chrono::seconds(5)));
  EXPECT_EQ(paste("text/plain"), "theirs");
}

TEST_F(WaylandClipboard, OwningNothingClearsTheClipboard) {
  copy("text/plain", "to be cleared");
  // An empty offer means clearing the selection, so afterwards there is nothing listed and types()
  // succeeds with an empty result.
  auto r = clipboard_wayland::own({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(listed(), "");
  auto types = clipboard_wayland::types();
  ASSERT_TRUE(types) << types.error();
  EXPECT_TRUE(types->empty());
}

}  // namespace
