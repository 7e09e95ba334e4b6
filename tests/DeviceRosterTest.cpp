// The device numbering of the sound device layer: numbers that stay with
// their devices while the server's list changes, absent devices kept, and
// the settings file's numbers of present and absent devices.

#include "audio/DeviceRoster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva {
namespace {

std::vector<std::string> names(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> v;
  for (const DeviceEntry& e : entries) v.push_back(e.name + (e.present ? "" : "?"));
  return v;
}

// Each step gives the port's list; the roster shows its devices by number
// ("?": absent) and each device's index in the port's list.
TEST(DeviceRoster, NumbersStayWithTheirDevicesWhileTheListChanges) {
  struct Step {
    const char* what;
    std::vector<std::string> port;
    std::vector<std::string> roster;
    std::vector<int> portIndex;
    bool changed;
  };
  const std::vector<Step> steps{
      {"the same list", {"radio", "headset"}, {"radio", "headset"}, {0, 1}, false},
      {"headset unplugged", {"radio"}, {"radio", "headset?"}, {0, -1}, true},
      {"a new card first", {"usb", "radio"}, {"radio", "headset?", "usb"}, {1, -1, 0}, true},
      {"headset back", {"headset", "usb", "radio"}, {"radio", "headset", "usb"}, {2, 0, 1}, true},
      {"a second card of the same name", {"headset", "usb", "radio", "usb"}, {"radio", "headset", "usb", "usb"},
       {2, 0, 1, 3}, true},
      {"the server gone", {}, {"radio?", "headset?", "usb?", "usb?"}, {-1, -1, -1, -1}, true},
  };
  DeviceRoster roster;
  roster.reset({"radio", "headset"}, "");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(roster.update(step.port), step.changed);
    EXPECT_EQ(names(roster.entries()), step.roster);
    std::vector<int> indexes;
    for (int i = 0; i < roster.count(); ++i) indexes.push_back(roster.portIndex(i));
    EXPECT_EQ(indexes, step.portIndex);
  }
}

TEST(DeviceRoster, ARememberedDeviceIsKeptAbsentUnderItsNameUntilListed) {
  DeviceRoster roster;
  roster.reset({"radio", "headset"}, "SDR Loop Out Device");
  EXPECT_EQ(roster.remember("headset"), 1);  // listed: its own number
  const int usb = roster.remember("USB Headset");
  EXPECT_EQ(usb, 3);
  EXPECT_EQ(roster.remember("USB Headset"), usb);  // once only
  EXPECT_FALSE(roster.present(usb));
  EXPECT_EQ(roster.portIndex(usb), -1);
  EXPECT_EQ(roster.name(usb), "USB Headset");
  EXPECT_TRUE(roster.loop(2));
  EXPECT_TRUE(roster.update({"radio", "USB Headset", "headset"}));
  EXPECT_TRUE(roster.present(usb));
  EXPECT_EQ(roster.portIndex(usb), 1);
  EXPECT_EQ(roster.find("USB Headset"), usb);
  EXPECT_TRUE(roster.present(2));  // the loop device whatever the server lists
}

// The file's numbers: places in the port's list, the loop device after the
// cards (10 past ten cards); an absent device a number no device has.
TEST(DeviceRoster, StoredNumbersOfPresentAbsentAndLoopDevices) {
  struct Case {
    const char* what;
    int cards;
    bool loop;
    std::vector<std::pair<int, int>> numbers;  // (index, stored)
  };
  for (const Case& c : {Case{"two cards", 2, false, {{0, 0}, {1, 1}, {-1, -1}}},
                        Case{"two cards and the loop", 2, true, {{0, 0}, {1, 1}, {2, 2}}},
                        Case{"twelve cards and the loop", 12, true, {{9, 9}, {12, 10}, {10, 11}, {11, 12}}}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> port;
    for (int i = 0; i < c.cards; ++i) port.push_back("card" + std::to_string(i));
    DeviceRoster roster;
    roster.reset(port, c.loop ? "loop" : "");
    for (const auto& [index, stored] : c.numbers) {
      EXPECT_EQ(roster.storedNumber(index), stored) << index;
      EXPECT_EQ(roster.listIndex(stored), index) << stored;
    }
    // card1 unplugged: its number is beyond the list, and reads back as no
    // device at all, never as another card or the loop device.
    port.erase(port.begin() + 1);
    roster.update(port);
    const int stored = roster.storedNumber(1);
    EXPECT_GE(roster.listIndex(stored), roster.count()) << stored;
    // A card listed after it now has its place.
    EXPECT_EQ(roster.storedNumber(2 < c.cards ? 2 : 0), 2 < c.cards ? 1 : 0);
  }
}

}  // namespace
}  // namespace torva
