// The greedy choice made in pieces (as the output product's pieces make it) against one scan of
// the whole: the same token however the logits are split, ties going to the lowest id.

#include "platform/lm/GreedyPick.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace murmly::lm {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  const char* name;
  std::vector<float> logits;
  std::size_t expected;
};

const Case kCases[] = {
    {"all equal", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 0},
    {"ties across every split", {-1, 3, -2, 3, 3, 0, 3}, 1},
    {"largest last", {-kInf, -kInf, 1, 2, 2.5f, -kInf, 7}, 6},
    {"only minus infinity", {-kInf, -kInf, -kInf, -kInf}, 0},
    {"infinity ties", {1, kInf, kInf, 0, kInf}, 1},
    {"signed zeros are equal", {-1, -0.0f, 0.0f, -0.0f, -3}, 1},
    {"one entry", {-4}, 0},
    {"largest first", {9, 8, 9, 1, 9}, 0},
};

TEST(GreedyPickTest, AnySplitGivesTheWholeScansPick) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.logits.size();
    EXPECT_EQ(pickIn(c.logits.data(), 0, n).index, c.expected);
    // Every split into consecutive runs (bit i set: a run ends after entry i).
    for (unsigned cuts = 0; cuts < (1u << (n - 1)); ++cuts) {
      std::vector<GreedyPick> picks;
      std::size_t begin = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 == n || (cuts >> i & 1u)) {
          picks.push_back(pickIn(c.logits.data(), begin, i + 1));
          begin = i + 1;
        }
      }
      EXPECT_EQ(pickAmong(picks).index, c.expected) << "cuts " << cuts;
    }
  }
}

}  // namespace
}  // namespace murmly::lm
