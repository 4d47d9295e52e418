/*
 * Words the time-out error's message, giving the limit in seconds to three decimals when it is
 * known.
 */
#include "support/Timeout.h"

#include "support/Format.h"

namespace murmly {

std::optional<std::string> TimeoutError::errorDescription() const {
  if (!after_) return std::string("The operation timed out.");
  return formatString("The operation timed out after %{public}.3f s.", toSeconds(*after_));
}

}  // namespace murmly
