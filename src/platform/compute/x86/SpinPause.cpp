/*
 * Issues one pause instruction per call; the caller supplies the loop.
 */
#include "platform/compute/SpinPause.h"

#include <immintrin.h>

namespace murmly {

void spinPause() { _mm_pause(); }

}  // namespace murmly
