/*
 * Builds the hardware profile from sysconf, uname and /proc/cpuinfo. current() does the system
 * calls and hands plain values to fromCpuInfo(), which picks out the fields with cpuInfoField()
 * and so works on any given text.
 */
#include "speech/HardwareProfile.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace murmly {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> readCpuInfo() {
  std::ifstream stream("/proc/cpuinfo");
  if (!stream) return std::nullopt;
  std::ostringstream text;
  // Read to the end of the stream, because files under /proc report a size of 0.
  text << stream.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> HardwareProfile::cpuInfoField(std::string_view cpuInfo, std::string_view key) {
  while (!cpuInfo.empty()) {
    const auto end = cpuInfo.find('\n');
    const auto line = cpuInfo.substr(0, end);
    cpuInfo = end == std::string_view::npos ? std::string_view{} : cpuInfo.substr(end + 1);
    // Only the first colon separates, so "a : b: c" has the key "a" and the value "b: c". Lines
    // without one, such as the blank lines between processors, are passed over.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimmed(line.substr(0, colon)) == key) return std::string(trimmed(line.substr(colon + 1)));
  }
  return std::nullopt;
}

HardwareProfile HardwareProfile::fromCpuInfo(const std::optional<std::string>& cpuInfo, std::string_view machine,
                                             std::uint64_t physicalMemoryBytes) {
  HardwareProfile profile;
  profile.physicalMemoryBytes = physicalMemoryBytes;
  // The memory size is already set, so it survives an unreadable cpuinfo.
  if (!cpuInfo) return profile;
  profile.chipIdentifier = cpuInfoField(*cpuInfo, "model name");
  const bool arm64 = machine == "aarch64" || machine == "arm64";
  const auto implementer = cpuInfoField(*cpuInfo, "CPU implementer");
  profile.isAppleSilicon = arm64 && implementer && *implementer == "0x61";
  return profile;
}

HardwareProfile HardwareProfile::current() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which must not reach the unsigned product.
  const std::uint64_t memory =
      pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
  struct utsname name {};
  // If uname fails, the empty name matches neither arm64 spelling, so isAppleSilicon stays false.
  const std::string machine = ::uname(&name) == 0 ? name.machine : "";
  return fromCpuInfo(readCpuInfo(), machine, memory);
}

}  // namespace murmly
