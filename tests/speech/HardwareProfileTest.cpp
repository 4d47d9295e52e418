/*
 * Checks how a processor description text and a machine name become a hardware profile, using
 * fixed texts so that the outcome does not depend on the host, plus one reading of the real
 * machine.
 */
#include "speech/HardwareProfile.h"

#include <gtest/gtest.h>

namespace murmly {
namespace {

// Two processor entries with different model names: the profile must carry the first, so the
// second may not overwrite it.
constexpr const char* kIntelCpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "flags\t\t: fpu vme\n\nprocessor\t: 1\nmodel name\t: second entry\n";
constexpr const char* kAppleCpuInfo = "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x61\nCPU part\t: 0x022\n";
constexpr const char* kArmCpuInfo = "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n";

TEST(HardwareProfileTest, MapsCpuInfoToTheProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> cpuInfo;
    const char* machine;
    HardwareProfile expected;
  };
  // The two rows with the Apple text differ only in the machine name, which shows that the flag
  // needs both to match. A missing model name gives nullopt, while a blank one gives an empty
  // string.
  const Case cases[] = {
      {"intel", kIntelCpuInfo, "x86_64", {1024, false, "Intel(R) Xeon(R) CPU @ 2.20GHz"}},
      {"apple arm64", kAppleCpuInfo, "aarch64", {1024, true, std::nullopt}},
      {"apple implementer on another machine", kAppleCpuInfo, "x86_64", {1024, false, std::nullopt}},
      {"other arm64", kArmCpuInfo, "aarch64", {1024, false, std::nullopt}},
      {"unreadable", std::nullopt, "aarch64", {1024, false, std::nullopt}},
      {"empty model name", "model name\t:\n", "x86_64", {1024, false, std::string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HardwareProfile::fromCpuInfo(c.cpuInfo, c.machine, 1024), c.expected);
  }
}

TEST(HardwareProfileTest, CurrentMachineIsReadWithoutFailing) {
  const auto profile = HardwareProfile::current();
  EXPECT_GT(profile.physicalMemoryBytes, 0u);
}

}  // namespace
}  // namespace murmly
