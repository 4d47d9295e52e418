#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmly {

// What the machine is: memory size, whether it is Apple-silicon hardware, the processor's name.
// Read once and kept beside the model selection; no decision depends on it.
//
// On Linux the fields map as follows: physicalMemoryBytes is sysconf's physical page count
// times the page size; chipIdentifier is the first "model name" line of /proc/cpuinfo (the
// processor's brand text); isAppleSilicon is true only on an arm64 machine whose processor
// reports Apple's implementer code (0x61), so false on every x86-64 machine.
struct HardwareProfile {
  std::uint64_t physicalMemoryBytes = 0;
  bool isAppleSilicon = false;
  std::optional<std::string> chipIdentifier;

  bool operator==(const HardwareProfile&) const = default;

  // This machine's profile. Never fails: what cannot be read is 0, false or none.
  static HardwareProfile current();

  // The profile from the text of /proc/cpuinfo (none when it cannot be read), the machine name
  // of uname (e.g. "x86_64", "aarch64") and the physical memory.
  static HardwareProfile fromCpuInfo(const std::optional<std::string>& cpuInfo, std::string_view machine,
                                     std::uint64_t physicalMemoryBytes);

  // The value of the first "<key> : value" line of a /proc/cpuinfo text, trimmed; none when no
  // line has that key. A key with nothing after its colon answers the empty text.
  static std::optional<std::string> cpuInfoField(std::string_view cpuInfo, std::string_view key);
};

}  // namespace murmly
