#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace murmly {

// The application that has the keyboard focus, as insertion sees it. The whole value is absent
// (std::optional) when no application is frontmost.
struct FrontmostApplication {
  std::optional<std::string> bundleIdentifier;  // absent for a process that has none
  std::int32_t processIdentifier = 0;

  friend bool operator==(const FrontmostApplication&, const FrontmostApplication&) = default;
};

}  // namespace murmly
