#pragma once

#include <cstddef>
#include <span>

namespace murmly::lm {

// The greedy choice over logits: the largest value, the lowest index among equals. Scanned in
// index order, a later entry wins only when it is strictly larger, so for logits without NaN any
// split into consecutive runs, each picked on its own and then merged in order, gives the pick
// of the whole.
struct GreedyPick {
  float value = 0;
  std::size_t index = 0;
};

// The pick of logits[begin, end), begin < end.
inline GreedyPick pickIn(const float* logits, std::size_t begin, std::size_t end) {
  GreedyPick best{logits[begin], begin};
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (logits[i] > best.value) best = {logits[i], i};
  }
  return best;
}

// The pick of consecutive runs from their picks, in index order (none: index 0).
inline GreedyPick pickAmong(std::span<const GreedyPick> picks) {
  if (picks.empty()) return {};
  GreedyPick best = picks[0];
  for (std::size_t i = 1; i < picks.size(); ++i) {
    if (picks[i].value > best.value) best = picks[i];
  }
  return best;
}

}  // namespace murmly::lm
