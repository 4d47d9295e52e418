/*
 * Sets the override through Folders on construction and clears it with nullopt on destruction,
 * without saving an override that was already set.
 */
#include "testsupport/ScopedApplicationSupportOverride.h"

#include "support/Folders.h"

namespace murmly::testing {

ScopedApplicationSupportOverride::ScopedApplicationSupportOverride(const std::filesystem::path& folder) {
  Folders::setApplicationSupportOverride(folder);
}

ScopedApplicationSupportOverride::~ScopedApplicationSupportOverride() {
  Folders::setApplicationSupportOverride(std::nullopt);
}

}  // namespace murmly::testing
