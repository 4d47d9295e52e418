/*
 * Lists the kernel sets this machine offers, with the portable set added unconditionally at the
 * end, so the list's front can be taken without a check.
 */
#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {

const SequenceKernels& bestSequenceKernels() {
  static const SequenceKernels* best = availableSequenceKernels().front();
  return *best;
}

std::vector<const SequenceKernels*> availableSequenceKernels() {
  std::vector<const SequenceKernels*> sets;
  if (const auto* k = avx512SequenceKernels()) sets.push_back(k);
  if (const auto* k = avx2SequenceKernels()) sets.push_back(k);
  sets.push_back(&portableSequenceKernels());
  return sets;
}

}  // namespace murmly::lm
