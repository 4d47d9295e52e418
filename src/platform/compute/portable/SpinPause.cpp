#include "platform/compute/SpinPause.h"

namespace murmly {

void spinPause() {}

}  // namespace murmly
