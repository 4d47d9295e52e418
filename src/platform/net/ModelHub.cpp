/*
 * Turns a user setting into a base address that a path can be appended to directly.
 */
#include "platform/net/ModelHub.h"

#include "support/UserDefaults.h"

namespace murmly {

std::string ModelHub::baseURL(const UserDefaults& defaults) {
  std::optional<std::string> value = defaults.stringForKey(kBaseURLKey);
  if (!value || !(value->starts_with("https://") || value->starts_with("http://"))) return kDefaultBaseURL;
  if (!value->ends_with('/')) value->push_back('/');
  return *value;
}

}  // namespace murmly
