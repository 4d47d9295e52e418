#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/compute/ThreadPool.h"

namespace murmly {
namespace {

struct PoolCase {
  std::size_t threads;
  std::size_t count;
};

class ThreadPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ThreadPoolTest, RunsEveryIndexExactlyOnceBeforeReturning) {
  const PoolCase c = GetParam();
  ThreadPool pool(c.threads);
  EXPECT_EQ(pool.size(), c.threads);
  std::vector<std::atomic<int>> hits(c.count);
  for (int round = 0; round < 3; ++round) {
    pool.parallelFor(c.count, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i].load(), round + 1) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolTest,
                         ::testing::Values(PoolCase{1, 0}, PoolCase{1, 5}, PoolCase{4, 1}, PoolCase{4, 3},
                                           PoolCase{4, 1000}));

class ThreadPoolConcurrencyTest : public ::testing::TestWithParam<int> {};

// With polling workers (a positive spin) the joins race the workers' own checks of the queue.
TEST_P(ThreadPoolConcurrencyTest, SeveralCallersShareOnePoolAndNestedCallsComplete) {
  ThreadPool pool(4, std::chrono::microseconds(GetParam()));
  constexpr std::size_t kCallers = 4, kOuter = 8, kInner = 50;
  std::vector<std::atomic<int>> sums(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        pool.parallelFor(kOuter, [&](std::size_t) {
          // A parallel region inside a parallel region (a window's encoder inside the pool).
          pool.parallelFor(kInner, [&](std::size_t) { sums[c].fetch_add(1); });
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c].load(), 20 * kOuter * kInner) << "caller " << c;
}

INSTANTIATE_TEST_SUITE_P(Spin, ThreadPoolConcurrencyTest, ::testing::Values(0, 200),
                         [](const auto& param) { return "spin" + std::to_string(param.param) + "us"; });

TEST(ThreadPoolSpinTest, BackToBackJoinsAndAPoolDestroyedWhileItsWorkersPoll) {
  for (int round = 0; round < 20; ++round) {
    ThreadPool pool(4, std::chrono::microseconds(500));
    std::atomic<int> total{0};
    for (int join = 0; join < 50; ++join) pool.parallelFor(8, [&](std::size_t) { total.fetch_add(1); });
    EXPECT_EQ(total.load(), 400);
  }
}

// Each join is followed at once by the next dispatch (a new job, often at the same stack
// address), so a worker's exit from one job races the caller's next push; workers that are slow
// to leave make the caller sleep for them. Every index must run once per round, never twice.
TEST_P(ThreadPoolConcurrencyTest, AJobFinishingWhileTheNextIsDispatchedRunsEachIndexOnce) {
  constexpr std::size_t kThreads = 4, kRounds = 1500;
  ThreadPool pool(kThreads, std::chrono::microseconds(GetParam()));
  std::vector<std::atomic<int>> hits(2 * kThreads);
  std::size_t failures = 0;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    const std::size_t count = round % 2 ? kThreads : 2 * kThreads;
    for (auto& hit : hits) hit.store(0, std::memory_order_relaxed);
    pool.parallelFor(count, [&](std::size_t i) {
      hits[i].fetch_add(1, std::memory_order_relaxed);
      if (round % 100 == 0 && i == count - 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    for (std::size_t i = 0; i < count; ++i) failures += hits[i].load(std::memory_order_relaxed) != 1;
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(pool.forkJoins(), kRounds);
}

// The pool goes away right after a join, while its workers are still leaving that job (waking
// a sleeping caller) or polling for the next one.
TEST_P(ThreadPoolConcurrencyTest, APoolDestroyedRightAfterAJoin) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> total{0};
    {
      ThreadPool pool(3, std::chrono::microseconds(GetParam()));
      pool.parallelFor(6, [&](std::size_t i) {
        if (i == 5) std::this_thread::yield();
        total.fetch_add(1);
      });
    }
    ASSERT_EQ(total.load(), 6);
  }
}

// Indices go out in increasing order, each to a thread that runs it at once, so an index may
// wait for an earlier one of the same call: here each waits for its predecessor's signal, which
// only ends if no index is held back behind a waiting one.
TEST_P(ThreadPoolConcurrencyTest, AnIndexMayWaitForAnEarlierOne) {
  ThreadPool pool(4, std::chrono::microseconds(GetParam()));
  constexpr std::size_t kCount = 64;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<bool>> done(kCount);
    pool.parallelFor(kCount, [&](std::size_t i) {
      if (i > 0) {
        while (!done[i - 1].load(std::memory_order_acquire)) std::this_thread::yield();
      }
      done[i].store(true, std::memory_order_release);
    });
    ASSERT_TRUE(done[kCount - 1].load());
  }
}

// More callers at once than the pool has job slots: the callers that find none run their jobs
// alone, and every job still runs each index once.
TEST(ThreadPoolSlotsTest, MoreCallersThanSlotsAllComplete) {
  ThreadPool pool(3, std::chrono::microseconds(100));
  constexpr std::size_t kCallers = 40, kRounds = 30, kCount = 8;
  std::vector<std::atomic<int>> sums(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (std::size_t round = 0; round < kRounds; ++round) {
        pool.parallelFor(kCount, [&](std::size_t) {
          sums[c].fetch_add(1);
          std::this_thread::yield();
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c].load(), int{kRounds * kCount}) << "caller " << c;
}

TEST(ThreadPoolErrorTest, RethrowsTheBodysErrorAfterTheOtherIndicesRan) {
  ThreadPool pool(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallelFor(100,
                                [&](std::size_t i) {
                                  ran.fetch_add(1);
                                  if (i == 17) throw std::runtime_error("index 17");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);
}

// Threads claiming from one counter at once: every index exactly once, in chunks that start at
// 1/parts of the total and never grow while indices are left; nothing after the end.
TEST(ClaimChunkTest, ThreadsClaimingTogetherTakeEveryIndexOnceInShrinkingChunks) {
  struct Case {
    std::size_t total, parts, threads;
  };
  for (const Case c : {Case{0, 4, 3}, Case{1, 30, 4}, Case{7, 30, 4}, Case{1000, 30, 15}, Case{1000, 1, 4},
                       Case{5000, 0, 8}}) {
    SCOPED_TRACE(std::to_string(c.total) + " indices, " + std::to_string(c.parts) + " parts");
    for (int round = 0; round < 20; ++round) {
      std::atomic<std::size_t> next{0};
      std::vector<std::atomic<int>> taken(c.total);
      std::atomic<bool> grew{false};
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < c.threads; ++t) {
        threads.emplace_back([&] {
          std::size_t first = 0, count = 0, last = c.total + 1;
          while (claimChunk(next, c.total, c.parts, first, count)) {
            ASSERT_GE(count, 1u);
            ASSERT_LE(first + count, c.total);
            if (count > last) grew = true;
            last = count;
            for (std::size_t i = first; i < first + count; ++i) taken[i].fetch_add(1);
          }
        });
      }
      for (auto& thread : threads) thread.join();
      for (std::size_t i = 0; i < c.total; ++i) ASSERT_EQ(taken[i].load(), 1) << "index " << i;
      EXPECT_FALSE(grew.load());
      EXPECT_GE(next.load(), c.total);
    }
  }
  std::atomic<std::size_t> next{0};
  std::size_t first = 0, count = 0;
  ASSERT_TRUE(claimChunk(next, 1000, 30, first, count));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(count, 33u);
}

}  // namespace
}  // namespace murmly
