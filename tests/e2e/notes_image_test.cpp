// An image on the desktop clipboard pasted into the notes page of the real
// program: Ctrl+V typed into the focused main window (xdotool), then the
// page's read_notes_clipboard. The clipboard is owned by xclip or by the
// Xlib fixture, as another application would own it.
#include <gtest/gtest.h>
#include <test_support/eventually.hpp>
#include <test_support/run.hpp>
#include <test_support/temp_dir.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::run_shell;

// Image-like bytes: a signature, zeros, high bytes and a line feed, so any
// text handling on the way shows.
std::string image(const char* signature, std::size_t size) {
  std::string b(signature);
  for (std::size_t i = 0; b.size() < size; ++i) b.push_back(static_cast<char>((i * 131 + 7) % 256));
  b.resize(size);
  return b;
}

std::string write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// What the page received: its type, length, the first bytes and a checksum.
struct Got {
  std::string type;
  std::size_t length = 0;
  std::string head;
  std::uint32_t sum = 0;
  std::string error;
};

std::string hex(const std::string& b, std::size_t n) {
  std::string out;
  char x[3];
  for (std::size_t i = 0; i < b.size() && i < n; ++i) {
    std::snprintf(x, sizeof x, "%02x", static_cast<unsigned char>(b[i]));
    out += x;
  }
  return out;
}

std::uint32_t sum(const std::string& b) {
  std::uint64_t s = 0;
  for (unsigned char c : b) s = (s * 31 + c) % 1000000007u;
  return static_cast<std::uint32_t>(s);
}

// The expected answer: the format code, then the image exactly.
Got answer(std::uint8_t code, const std::string& img) {
  const std::string all = std::string(1, static_cast<char>(code)) + img;
  return {"Uint8Array", all.size(), hex(all, 24), sum(all), ""};
}

const char* kRead = R"(
  try {
    const b = await window.__NUPI_IPC__.invoke("read_notes_clipboard", {});
    let head = "", sum = 0;
    for (let i = 0; i < b.length && i < 24; ++i) head += b[i].toString(16).padStart(2, "0");
    for (let i = 0; i < b.length; ++i) sum = (sum * 31 + b[i]) % 1000000007;
    return { type: b.constructor.name, length: b.length, head, sum };
  } catch (e) {
    return { error: String(e) };
  })";

class NotesImage : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<e2e::Program>(dir_.path);
    ASSERT_EQ(p_->problem(), "");
    ASSERT_TRUE(p_->wait_visible(true));
    focus_main();
  }
  void TearDown() override {
    run_shell("xsel -b -c 2>/dev/null");
    if (owner_) ::pclose(owner_);
  }

  void focus_main() {
    const auto r = run_shell("timeout 10 xdotool search --sync --onlyvisible --pid " + std::to_string(p_->pid()) +
                             " | head -n1");
    const std::string id = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(id.empty()) << "no visible window of the program";
    run_shell("timeout 10 xdotool windowactivate --sync " + id + " 2>&1");
    ASSERT_TRUE(test_support::eventually([&] { return p_->eval("return document.hasFocus();") == true; }, 10s));
  }

  // xclip offers one image type (large data goes in pieces, as X asks).
  void offer(const char* type, const std::string& bytes) {
    const auto file = write(dir_.path / "offer", bytes);
    const auto r = run_shell(std::string("timeout 20 xclip -selection clipboard -t ") + type + " -i '" + file +
                             "' >/dev/null 2>&1");
    ASSERT_EQ(r.code, 0);
  }
  // The fixture owner offers several at once.
  void offer_both(const std::string& png, const std::string& jpeg) {
    const auto a = write(dir_.path / "png", png), b = write(dir_.path / "jpeg", jpeg);
    owner_ = ::popen(("exec " NUPI_X_FIXTURE " own image/jpeg 8 " + b + " image/png 8 " + a + " 2>&1").c_str(), "r");
    char line[64] = {};
    ASSERT_TRUE(owner_ && std::fgets(line, sizeof line, owner_) && std::string(line) == "owned\n");
  }

  void keys(const std::string& what) {
    run_shell("timeout 10 xdotool key " + what + " 2>&1");
    // The key press reaches the view before the page asks.
    std::this_thread::sleep_for(200ms);
  }

  Got read(const std::string& label = "main") {
    const auto j = p_->eval(label, kRead);
    Got g;
    g.error = j.value("error", "");
    g.type = j.value("type", "");
    g.length = j.value("length", std::size_t{0});
    g.head = j.value("head", "");
    g.sum = j.value("sum", 0u);
    return g;
  }

  test_support::TempDir dir_{fs::temp_directory_path(), "nupi-notes-image-"};
  std::unique_ptr<e2e::Program> p_;
  FILE* owner_ = nullptr;
};

void expect(const Got& got, const Got& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.length, want.length);
  EXPECT_EQ(got.head, want.head);
  EXPECT_EQ(got.sum, want.sum);
}

const Got kEmpty{"Uint8Array", 0, "", 0, ""};

TEST_F(NotesImage, CtrlVGivesThePngOrTheJpegAndBothGivesThePng) {
  const auto png = image("\x89PNG\r\n\x1a\n", 70'000), jpeg = image("\xff\xd8\xff\xe0", 5'000);

  offer("image/png", png);
  keys("ctrl+v");
  expect(read(), answer(0, png), "PNG");

  offer("image/jpeg", jpeg);
  keys("ctrl+v");
  expect(read(), answer(1, jpeg), "JPEG only");

  offer_both(png, jpeg);
  keys("ctrl+v");
  expect(read(), answer(0, png), "both offered");

  // Num Lock on still counts.
  keys("Num_Lock");
  keys("ctrl+v");
  expect(read(), answer(0, png), "Num Lock on");
  keys("Num_Lock");
}

TEST_F(NotesImage, WithoutAFreshGestureOfOurOwnTheAnswerIsEmpty) {
  const auto png = image("\x89PNG\r\n\x1a\n", 2'000);
  offer("image/png", png);

  expect(read(), kEmpty, "no key press at all");

  keys("ctrl+v");
  std::this_thread::sleep_for(1500ms);
  expect(read(), kEmpty, "1.5 s after Ctrl+V");

  keys("ctrl+v");
  expect(read(), answer(0, png), "first read");
  expect(read(), kEmpty, "second read for the same gesture");

  for (const char* k : {"ctrl+shift+v", "ctrl+alt+v", "super+ctrl+v"}) {
    keys(k);
    expect(read(), kEmpty, k);
  }
  keys("Caps_Lock");
  keys("ctrl+v");
  expect(read(), kEmpty, "Caps Lock giving V");
  keys("Caps_Lock");

  // A call from another window answers empty and leaves the gesture.
  p_->request({{"op", "open_window"}, {"label", "other"}, {"url", "index.html"}});
  ASSERT_TRUE(test_support::eventually([&] { return p_->eval("other", "return !!window.__NUPI_IPC__;") == true; }, 20s));
  focus_main();
  keys("ctrl+v");
  expect(read("other"), kEmpty, "from another window");
  expect(read(), answer(0, png), "main, after the other window asked");
}

TEST_F(NotesImage, TwentyFiveMebibytesAreTakenOneMoreIsRefused) {
  const auto most = image("\x89PNG\r\n\x1a\n", 26'214'400);
  offer("image/png", most);
  keys("ctrl+v");
  expect(read(), answer(0, most), "exactly the limit");

  offer("image/png", most + "x");
  keys("ctrl+v");
  Got refused;
  refused.error = "clipboard image exceeds the attachment limit";
  expect(read(), refused, "one byte more");
}

}  // namespace
