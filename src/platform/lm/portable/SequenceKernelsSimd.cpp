// Processors other than x86-64: the portable sequence kernels are the only ones.

#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {

const SequenceKernels* avx2SequenceKernels() { return nullptr; }
const SequenceKernels* avx512SequenceKernels() { return nullptr; }

}  // namespace murmly::lm
