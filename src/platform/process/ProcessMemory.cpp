/*
 * Takes memory figures from the kernel's status text. Sampling reads the whole text first and
 * passes it to the parser, which searches it once per field and so works on any text of that form.
 */
#include "platform/process/ProcessMemory.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace murmly {
namespace {

// The value of a "Name:   123 kB" line, in bytes.
std::optional<std::int64_t> kilobytesField(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // Requiring the colon right after the name keeps a longer field name with the same beginning
    // from matching.
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::int64_t kilobytes = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kilobytes);
    if (error != std::errc() || kilobytes < 0) return std::nullopt;
    // Parsing stops at the first non-digit, and the rest must be exactly " kB"; "1234 kB" gives
    // 1263616 bytes.
    if (std::string_view(rest, static_cast<std::size_t>(line.data() + line.size() - rest)) != " kB") return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

ProcessMemorySample parseProcessStatus(std::string_view status) {
  const auto anonymous = kilobytesField(status, "RssAnon");
  const auto resident = kilobytesField(status, "VmRSS");
  if (!anonymous || !resident) return {};
  // Unlike the two fields above, a malformed swap line also counts as 0. With 100 kB anonymous and
  // 20 kB swapped the footprint is 122880 bytes.
  const std::int64_t swapped = kilobytesField(status, "VmSwap").value_or(0);
  return ProcessMemorySample{*anonymous + swapped, *resident};
}

ProcessMemorySample sampleProcessMemory() {
  std::ifstream file("/proc/self/status");
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return parseProcessStatus(text.str());
}

}  // namespace murmly
