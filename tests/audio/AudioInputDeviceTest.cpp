/*
 * Feeds scripted device records through the input device listing and checks which survive and in
 * what order. The fake system returns the records as set, so filtering and sorting are the
 * listing's own work.
 */
#include <gtest/gtest.h>

#include "audio/AudioInputDevice.h"
#include "audio/FakeAudioSystem.h"

namespace murmly {
namespace {

// Adds the ID to the name, since devices with equal names could not be told apart otherwise.
std::vector<std::string> namesOf(const std::vector<AudioInputDevice>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name + "#" + std::to_string(d.deviceID));
  return names;
}

TEST(AudioInputDeviceTest, ListsOnlyDevicesThatCanRecordAndReportTheirIdentity) {
  testing::FakeAudioSystem system;
  // Each of the first three records lacks one requirement: input, a UID or a name. Only the fourth
  // is listed.
  system.devices = {
      {1, false, "speaker", "Speaker"},
      {2, true, std::nullopt, "No UID"},
      {3, true, "no-name", std::nullopt},
      {4, true, "mic", "Mic"},
  };
  EXPECT_EQ(AudioInputDevice::availableDevices(system), (std::vector<AudioInputDevice>{{"mic", "Mic", 4}}));
  system.devices = {{1, false, "a", "Output only"}};
  EXPECT_TRUE(AudioInputDevice::availableDevices(system).empty());
}

TEST(AudioInputDeviceTest, SortsNamesAsAFileManagerDoesAndKeepsTiesInServerOrder) {
  testing::FakeAudioSystem system;
  system.devices = {
      {1, true, "u10", "USB Mic 10"}, {2, true, "u2", "USB Mic 2"}, {3, true, "b", "Beta"},
      {4, true, "a", "alpha"},        {5, true, "t1", "Twin"},      {6, true, "t2", "Twin"},
      {7, true, "u02", "USB Mic 02"},
  };
  // Case is ignored and digit runs compare as numbers, so 2 comes before 10.
  EXPECT_EQ(namesOf(AudioInputDevice::availableDevices(system)),
            (std::vector<std::string>{"alpha#4", "Beta#3", "Twin#5", "Twin#6", "USB Mic 2#2", "USB Mic 02#7",
                                      "USB Mic 10#1"}));
  EXPECT_TRUE(namePrecedes("USB Mic 2", "USB Mic 10"));
  // Neither name precedes the other, which makes them a tie.
  EXPECT_FALSE(namePrecedes("Twin", "twin"));
  EXPECT_FALSE(namePrecedes("twin", "Twin"));
}

}  // namespace
}  // namespace murmly
