/*
 * Tests a stream that carries values from producers on any thread to a coroutine that awaits
 * next(). Values are buffered until they are read, finish() ends the stream once the buffer is
 * drained, and cancelling the consumer ends its wait. Copies of a stream share one channel, so the
 * tests keep one handle to yield on and pass another to the consumer.
 */
#include "support/AsyncStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/ManualExecutor.h"

namespace murmly {
namespace {

// Takes the stream by value so that the coroutine owns its handle for as long as it runs. An empty
// optional ends the loop, whether it comes from finish() or from a cancellation.
Task<std::vector<int>> drain(AsyncStream<int> stream) {
  std::vector<int> out;
  while (auto v = co_await stream.next()) out.push_back(*v);
  co_return out;
}

TEST(AsyncStreamTest, DeliversBufferedAndLiveValuesThenEnds) {
  ManualExecutor main;
  AsyncStream<int> stream;
  stream.yield(1);
  auto consumer = launch(main, drain(stream));
  main.runUntilIdle();
  stream.yield(2);
  stream.yield(3);
  main.runUntilIdle();
  stream.finish();
  EXPECT_FALSE(stream.yield(4)) << "finished streams drop values";
  main.runUntilIdle();
  ASSERT_TRUE(consumer.isDone());
  EXPECT_EQ(consumer.result(), (std::vector<int>{1, 2, 3}));
}

TEST(AsyncStreamTest, BufferLimitKeepsTheNewest) {
  ManualExecutor main;
  AsyncStream<int> stream(2);
  // With room for two, each further value pushes out the oldest: after 1 to 5 the buffer holds 4
  // and 5. Both are still delivered after finish().
  for (int i = 1; i <= 5; ++i) stream.yield(i);
  stream.finish();
  auto consumer = launch(main, drain(stream));
  main.runUntilIdle();
  EXPECT_EQ(consumer.result(), (std::vector<int>{4, 5}));
}

TEST(AsyncStreamTest, CancellingTheConsumerEndsItsWait) {
  ManualExecutor main;
  AsyncStream<int> stream;
  auto consumer = launch(main, drain(stream));
  main.runUntilIdle();
  consumer.cancel();
  main.runUntilIdle();
  ASSERT_TRUE(consumer.isDone());
  // Cancellation makes next() answer empty, not throw, so drain() returns normally with what it
  // has.
  EXPECT_TRUE(consumer.result().empty());
}

TEST(AsyncStreamTest, ProducersOnOtherThreads) {
  ManualExecutor main;
  AsyncStream<int> stream;
  auto consumer = launch(main, drain(stream));
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([stream, p] {
      // Encodes the producer in the thousands: 2007 is value 7 of producer 2. With i below 250 the
      // ranges cannot overlap.
      for (int i = 0; i < 250; ++i) stream.yield(p * 1000 + i);
    });
  }
  for (auto& t : producers) t.join();
  // Comes after the joins, because a value yielded to a finished stream is dropped and the count
  // would fall short of 1000.
  stream.finish();
  ASSERT_TRUE(main.runUntil([&] { return consumer.isDone(); }));
  auto values = consumer.result();
  ASSERT_EQ(values.size(), 1000u);
  // Each producer's values arrive in the order it yielded them.
  std::vector<int> last(4, -1);
  for (int v : values) {
    EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]);
    last[static_cast<std::size_t>(v / 1000)] = v % 1000;
  }
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// next() reads the stream when its task first runs: on a temporary that would be gone.
template <class S>
concept NextOnTemporary = requires { std::declval<S>().next(); };
static_assert(!NextOnTemporary<AsyncStream<int>>, "next() on a temporary stream must not compile");
static_assert(requires(const AsyncStream<int>& s) { s.next(); });

// A yield that lost the race against the consumer's cancellation answered true and dropped the
// value; now the value waits for the next call.
TEST(AsyncStreamTest, AValueYieldedAsTheConsumerIsCancelledIsNotLost) {
  ManualExecutor main;
  for (int round = 0; round < 300; ++round) {
    AsyncStream<int> stream;
    // The coroutine reads the captured stream through the closure, so the closure must outlive the
    // task. A named local serves both launches.
    auto receive = [stream]() -> Task<std::optional<int>> { co_return co_await stream.next(); };
    auto consumer = launch(main, receive);
    main.runUntilIdle();  // waiting
    std::atomic<bool> yielded{false};
    // Races the yield against the cancel on this thread. Either may win, so the rounds repeat to
    // meet both orders.
    std::thread producer([&] { yielded = stream.yield(round); });
    consumer.cancel();
    producer.join();
    ASSERT_TRUE(yielded.load());
    ASSERT_TRUE(main.runUntil([&] { return consumer.isDone(); }));
    // Tests for presence, not for the number, so the 0 of the first round counts as received.
    if (auto got = consumer.result()) {
      EXPECT_EQ(*got, round);
      continue;
    }
    auto again = launch(main, receive);
    main.runUntilIdle();
    ASSERT_TRUE(again.isDone()) << "round " << round << ": the value was dropped";
    EXPECT_EQ(again.result(), round);
  }
}

}  // namespace
}  // namespace murmly
