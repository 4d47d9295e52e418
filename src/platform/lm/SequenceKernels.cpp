#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {

const SequenceKernels& bestSequenceKernels() {
  static const SequenceKernels* best = availableSequenceKernels().front();
  return *best;
}

std::vector<const SequenceKernels*> availableSequenceKernels() { return {&portableSequenceKernels()}; }

}  // namespace murmly::lm
