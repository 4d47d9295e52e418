#pragma once

#include <optional>
#include <string>

namespace murmly::testing {

// Sets (or, with none, unsets) an environment variable for the object's lifetime and restores
// the earlier value afterwards. The environment is process-wide: use it only in tests that run
// no other threads meanwhile.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace murmly::testing
