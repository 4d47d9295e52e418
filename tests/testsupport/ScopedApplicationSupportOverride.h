#pragma once

#include <filesystem>

namespace murmly::testing {

// Points Folders::applicationSupport() at a test folder for the object's lifetime and restores
// the real folder afterwards. Overrides do not nest: the destructor always restores the real one.
class ScopedApplicationSupportOverride {
 public:
  explicit ScopedApplicationSupportOverride(const std::filesystem::path& folder);
  ~ScopedApplicationSupportOverride();
  ScopedApplicationSupportOverride(const ScopedApplicationSupportOverride&) = delete;
  ScopedApplicationSupportOverride& operator=(const ScopedApplicationSupportOverride&) = delete;
};

}  // namespace murmly::testing
