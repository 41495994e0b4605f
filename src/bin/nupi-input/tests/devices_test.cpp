// The device map and its key reports, over stand-in devices.
#include <gtest/gtest.h>

#include "fake_devices.hpp"

namespace {

using fake_input::Folder;
using fake_input::keyboard_caps;
using fake_input::mouse_caps;
using Lines = std::vector<std::string>;

TEST(InputDevices, ScanWatchesOnlySeat0DevicesThatAreNotOurs) {
  Folder f;
  f.plug("event0", keyboard_caps);                                          // no seat line: watched
  f.plug("event1", keyboard_caps, "", "E:ID_SEAT=seat0\r\n");               // seat0 with CR LF
  f.plug("event2", keyboard_caps, "", "E:ID_SEAT=seat1\n");                 // another seat
  f.plug("event3", keyboard_caps, "", "");                                  // no udev record
  f.plug("event4", keyboard_caps, "", "E:ID_INPUT=1\n", "Nupi paste only");  // our own keyboard
  f.plug("event5", mouse_caps, "", "E:ID_SEAT=seat0\nE:ID_SEAT=seat1\n");   // the first line counts
  f.plug("event6", keyboard_caps);
  f.set_state("event6", "fail", "keys");                                    // key query fails
  f.plug("mouse0", mouse_caps);                                             // not an event node
  f.scan();
  std::vector<std::string> watched;
  for (const auto& [path, d] : f.devices) watched.push_back(path.filename().string());
  EXPECT_EQ(watched, (Lines{"event0", "event1", "event5"}));
  EXPECT_TRUE(f.devices.begin()->second.keyboard);
  EXPECT_FALSE(f.devices.rbegin()->second.keyboard);
  EXPECT_TRUE(f.take().empty());

  // Left out is tried again at the next scan.
  f.set_state("event6", "fail", "");
  f.scan();
  EXPECT_TRUE(f.devices.contains(f.path() / "input" / "event6"));
}

TEST(InputDevices, ModifiersAcrossKeyboards) {
  Folder f;
  f.plug("event0", keyboard_caps);
  f.plug("event1", keyboard_caps);
  f.scan();
  f.key("event0", 29, 1);  // left Ctrl on one
  f.key("event1", 97, 1);  // right Ctrl on the other
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mods 1", "mods 3"}));
  // Devices are read in path order: event0's release comes first.
  f.key("event1", 42, 1);  // left Shift
  f.key("event0", 29, 0);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mods 2", "mods 18"}));
  // The same key held on two devices stays held until both let it go.
  f.key("event0", 42, 1);
  f.key("event1", 42, 0);
  f.step();
  EXPECT_EQ(f.take(), (Lines{}));
  f.key("event0", 42, 0);
  f.key("event1", 97, 0);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mods 2", "mods 0"}));
}

TEST(InputDevices, ButtonsAndOtherKeys) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"middle button", {{274, 1}, {274, 0}}, {"mouse 2 1", "mouse 2 0"}},
      {"side button", {{275, 1}, {275, 0}}, {"mouse 3 1", "mouse 3 0"}},
      {"button 15", {{287, 1}}, {"mouse 15 1"}},
      {"left and right say nothing", {{272, 1}, {273, 1}, {272, 0}, {273, 0}}, {}},
      {"a letter: other once, repeats and release say nothing", {{30, 1}, {30, 2}, {30, 2}, {30, 0}}, {"other"}},
      {"Ctrl is only a modifier", {{29, 1}, {29, 2}, {29, 0}}, {"mods 1", "mods 0"}},
      {"touch reports above the buttons are other on each press", {{330, 1}, {330, 0}, {330, 1}}, {"other", "other"}},
      {"codes from 768 are ignored", {{768, 1}, {1000, 1}}, {}},
  };
  for (const auto& c : cases) {
    Folder f;
    f.plug("event0", "1-767");
    f.scan();
    for (const auto& [code, value] : c.keys) f.key("event0", code, value);
    f.step();
    EXPECT_EQ(f.take(), c.want) << c.what;
  }
}

TEST(InputDevices, EventsOtherThanKeysAreIgnored) {
  Folder f;
  f.plug("event0", keyboard_caps);
  f.scan();
  f.event("event0", 2, 0, 5);    // relative motion
  f.event("event0", 4, 4, 30);   // a scan code
  f.event("event0", 1, 30, 1);   // then a key
  f.step();
  EXPECT_EQ(f.take(), (Lines{"other"}));
}

TEST(InputDevices, UnplugReportsWhatWasHeld) {
  Folder f;
  f.plug("event0", keyboard_caps);
  f.plug("event1", mouse_caps);
  f.plug("event2", keyboard_caps);
  f.scan();
  f.key("event0", 42, 1);
  f.key("event1", 274, 1);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mods 16", "mouse 2 1"}));

  // Shift held as the keyboard goes: its state is void, then mods 0 once the
  // step is over; the idle keyboard goes silently.
  f.unplug("event0", false);
  f.unplug("event2", false);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"lost", "ready", "mods 0"}));
  EXPECT_EQ(f.devices.size(), 1u);

  // The mouse's node leaves the folder: the next scan tells its held button.
  f.unplug("event1");
  f.scan();
  EXPECT_EQ(f.take(), (Lines{"mouse_lost 2"}));
  EXPECT_FALSE(f.devices.contains(f.path() / "input" / "event1"));
}

TEST(InputDevices, DroppedEventsVoidTheState) {
  Folder f;
  f.plug("event0", keyboard_caps);
  f.plug("event1", mouse_caps);
  f.scan();
  // A keyboard drop says lost and ready even with nothing held; events wait
  // for the report boundary, when the kernel's state is taken.
  f.event("event0", 0, 3, 0);
  f.event("event0", 1, 30, 1);
  f.set_state("event0", "keys", "42");
  f.event("event0", 0, 0, 0);
  f.key("event0", 30, 1);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"lost", "ready", "mods 16", "other"}));

  // A mouse holding the middle button before and a side button after.
  f.key("event1", 274, 1);
  f.step();
  f.take();
  f.set_state("event1", "keys", "275");
  f.event("event1", 0, 3, 0);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mouse_lost 2", "mouse_lost 3"}));
  // A failed query at the drop counts as nothing held.
  f.set_state("event1", "fail", "keys");
  f.event("event1", 0, 3, 0);
  f.event("event1", 0, 0, 0);
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mouse_lost 3"}));
  EXPECT_FALSE(nupi_input::any_held(f.devices.rbegin()->second.keys));
}

TEST(InputDevices, AModifierHeldAtPlugInIsReportedAfterTheFirstStep) {
  Folder f;
  f.scan();
  f.plug("event0", keyboard_caps, "29");
  f.scan();
  EXPECT_TRUE(f.take().empty());
  f.step();
  EXPECT_EQ(f.take(), (Lines{"mods 1"}));
}

TEST(InputDevices, AFailedSendEndsTheStep) {
  Folder f;
  f.plug("event0", keyboard_caps);
  f.scan();
  f.key("event0", 30, 1);
  f.send = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("Broken pipe"); };
  auto done = nupi_input::read_step(*f.os, f.devices, f.last_mods, f.send);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Broken pipe");
}

}  // namespace
