// The virtual keyboard and the paste keystroke, over the stand-in uinput
// file, which records the set-up record and every event written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "fake_devices.hpp"
#include "keyboard.hpp"

namespace {

using fake_input::Folder;
using fake_input::keyboard_caps;
using fake_input::mouse_caps;
using namespace nupi_input;
using Lines = std::vector<std::string>;

// Binary mode keeps the records byte for byte. A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Lines log_of(const Folder& f) {
  Lines lines;
  std::ifstream in(f.path() / "uinput.log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The events written after the set-up record, as "type code value".
Lines events_of(const Folder& f, std::size_t skip = setup_size) {
  // The default skip passes over the set-up record at the start of the file. An incomplete event
  // at the end is not decoded.
  const auto bytes = read_file(f.path() / "uinput");
  Lines out;
  for (std::size_t at = skip; at + event_size <= bytes.size(); at += event_size) {
    unsigned char raw[event_size];
    std::memcpy(raw, bytes.data() + at, event_size);
    const auto e = decode(raw);
    // The keyboard code must write its events with a zero time.
    EXPECT_EQ(e.sec, 0);
    EXPECT_EQ(e.usec, 0);
    out.push_back(std::to_string(e.type) + " " + std::to_string(e.code) + " " + std::to_string(e.value));
  }
  return out;
}

// Records each pause with the number of bytes written before it.
struct Recorder {
  // Held by reference, so the Folder must outlive the Recorder.
  const Folder& f;
  std::vector<std::pair<int, std::size_t>> pauses;
  Pauses hooks() {
    // The hook captures this, so the Recorder must stay in place as long as the returned hooks are
    // in use. It only records and does not sleep, which keeps the tests fast.
    return {[this](int ms) {
      std::error_code ec;
      // A pause before the uinput file exists is recorded with 0 bytes.
      pauses.emplace_back(ms, std::filesystem::exists(f.path() / "uinput", ec)
                                  ? std::filesystem::file_size(f.path() / "uinput")
                                  : 0);
    }};
  }
};

// The answer is copied into the function, so each call gives the same one and the argument need
// not live on.
FreshCheck answer(std::expected<bool, std::string> a) {
  return [a] { return a; };
}

TEST(VirtualKeyboard, SetUpRecordAndRequests) {
  const auto r = setup_record();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), "Nupi paste only");
  // Low byte first: the bytes 55 4E read as 0x4E55.
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(r[at] | r[at + 1] << 8); };
  EXPECT_EQ(u16(80), 3u);
  EXPECT_EQ(u16(82), 0x4E55u);
  EXPECT_EQ(u16(84), 0x2212u);
  EXPECT_EQ(u16(86), 1u);
  EXPECT_TRUE(std::all_of(r.begin() + 88, r.end(), [](unsigned char b) { return b == 0; }));
  // The name takes bytes 0 to 14 and the rest of its 80-byte field is zero. That zero is also what
  // ends the string compared above.
  EXPECT_TRUE(std::all_of(r.begin() + 15, r.begin() + 80, [](unsigned char b) { return b == 0; }));

  Folder f;
  std::ofstream(f.path() / "uinput");
  Recorder rec{f, {}};
  auto kb = create_keyboard(*f.os, rec.hooks());
  ASSERT_TRUE(kb) << kb.error();
  EXPECT_EQ(log_of(f), (Lines{"UI_SET_EVBIT 1", "UI_SET_KEYBIT 29", "UI_SET_KEYBIT 47", "UI_DEV_CREATE"}));
  EXPECT_EQ(read_file(f.path() / "uinput"), std::string(reinterpret_cast<const char*>(r.data()), r.size()));
  // Exactly one pause of 300 ms, and the complete record was already written by then.
  EXPECT_EQ(rec.pauses, (std::vector<std::pair<int, std::size_t>>{{300, setup_size}}));

  release_keyboard(*f.os, *kb);
  // Releasing lifts both keys in one report before the device is destroyed, whether or not they
  // were down. It also empties the file, so the keyboard cannot be used afterwards.
  EXPECT_EQ(events_of(f), (Lines{"1 47 0", "1 29 0", "0 0 0"}));
  EXPECT_EQ(log_of(f).back(), "UI_DEV_DESTROY");
  EXPECT_FALSE(kb->file);
}

TEST(VirtualKeyboard, LoadsUinputWhenItsNodeIsMissing) {
  struct Case {
    const char* what;
    std::optional<std::string> modprobe;  // its exit status; none: cannot start
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"loads and goes on", "0", std::nullopt},
      {"modprobe fails", "1", "the kernel could not open virtual input"},
      {"modprobe cannot start", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Folder f;
    if (c.modprobe) std::ofstream(f.path() / "modprobe") << *c.modprobe;
    Recorder rec{f, {}};
    auto kb = create_keyboard(*f.os, rec.hooks());
    EXPECT_EQ(log_of(f).front(), "modprobe -q uinput") << c.what;
    if (c.error) {
      ASSERT_FALSE(kb) << c.what;
      EXPECT_EQ(kb.error(), *c.error) << c.what;
      // The modprobe line is the only one, so no set-up request followed the failure.
      EXPECT_EQ(log_of(f).size(), 1u) << c.what;
    } else {
      EXPECT_TRUE(kb) << c.what;
    }
  }
}

// A keyboard, a mouse and a finished virtual keyboard, with no key held. The set-up pause is
// cleared so that the tests see only pauses made by a paste.
struct PasteFixture : ::testing::Test {
  void SetUp() override {
    std::ofstream(f.path() / "uinput");
    f.plug("event0", keyboard_caps);
    f.plug("event1", mouse_caps);
    f.scan();
    auto made = create_keyboard(*f.os, rec.hooks());
    ASSERT_TRUE(made);
    kb = std::move(*made);
    rec.pauses.clear();
  }
  std::expected<void, std::string> paste(std::string_view n, bool allowed = true,
                                         FreshCheck check = answer(true)) {
    return nupi_input::paste(*f.os, n, allowed, f.devices, kb, check, f.send, rec.hooks());
  }
  // rec refers to f, so f has to be declared first.
  Folder f;
  Recorder rec{f, {}};
  std::optional<Keyboard> kb;
};

TEST_F(PasteFixture, TypesCtrlVEachInItsOwnReport) {
  ASSERT_TRUE(paste("007"));
  EXPECT_EQ(f.take(), (Lines{"pasted 007"}));
  // Ctrl goes down before V and comes up after it, each change closed by its own "0 0 0" report.
  EXPECT_EQ(events_of(f), (Lines{"1 29 1", "0 0 0", "1 47 1", "0 0 0", "1 47 0", "0 0 0", "1 29 0", "0 0 0"}));
  // A 20 ms pause after each report, before anything more is written.
  std::vector<std::pair<int, std::size_t>> want;
  // Each report is two events, the key and its end mark, so the first pause comes at setup_size
  // plus 2 events and the last at plus 8.
  for (std::size_t i = 1; i <= 4; ++i) want.emplace_back(20, setup_size + i * 2 * event_size);
  EXPECT_EQ(rec.pauses, want);
}

// A refusal is an ordinary answer: paste() still succeeds, sends "refused" and writes no event.
TEST_F(PasteFixture, RefusedAndNothingTyped) {
  struct Case {
    const char* what;
    std::string keys0, keys1;  // held at the paste, as the kernel says
    bool allowed;
    std::expected<bool, std::string> fresh;
  };
  const std::vector<Case> cases = {
      {"Ctrl still held", "29", "", true, true},
      {"a letter held", "30", "", true, true},
      {"the left button held", "", "272", true, true},
      {"session not allowed in this step", "", "", false, true},
      {"login1 says no", "", "", true, false},
      {"login1 fails", "", "", true, std::unexpected("Connection timed out")},
  };
  for (const auto& c : cases) {
    // Only the answer to a key query changes here; no event is sent. The paste must therefore ask
    // the devices afresh, as the state taken at the scan shows nothing held. Both devices are set
    // in each case, so nothing carries over from the one before.
    f.set_state("event0", "keys", c.keys0);
    f.set_state("event1", "keys", c.keys1);
    ASSERT_TRUE(paste("5", c.allowed, answer(c.fresh))) << c.what;
    EXPECT_EQ(f.take(), (Lines{"refused 5"})) << c.what;
    EXPECT_TRUE(events_of(f).empty()) << c.what;
  }
}

TEST_F(PasteFixture, AFailedKeyQueryRefusesThatPasteOnly) {
  f.set_state("event1", "fail", "keys");
  ASSERT_TRUE(paste("1"));
  EXPECT_EQ(f.take(), (Lines{"refused 1"}));
  // The device's state is unknown, not every key held: no modifier appears.
  EXPECT_EQ(modifiers(f.devices), 0u);
  // The same device is queried again at the next paste, so one failure does not block later ones.
  f.set_state("event1", "fail", "");
  ASSERT_TRUE(paste("2"));
  EXPECT_EQ(f.take(), (Lines{"pasted 2"}));
}

// Unlike a refusal, a missing keyboard is returned as an error and no line is sent for the
// request.
TEST_F(PasteFixture, NoKeyboardEndsTheBroker) {
  release_keyboard(*f.os, *kb);
  kb.reset();
  auto done = paste("3");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no virtual keyboard");
  EXPECT_TRUE(f.take().empty());
}

}  // namespace
