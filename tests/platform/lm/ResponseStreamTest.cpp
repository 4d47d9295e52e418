/*
 * Exercises a stream of generated elements from both ends: a coroutine awaits the elements on a
 * ManualExecutor that the test pumps, while a producer handle yields, finishes or fails. What the
 * coroutine saw goes into a shared Drained record, and its done flag tells the test when to stop
 * pumping. Stopping is checked in both directions: giving up the stream must reach the producer,
 * and cancelling the consuming task must end its wait.
 */
#include "platform/lm/ResponseStream.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/lm/LanguageModelError.h"
#include "support/ManualExecutor.h"

namespace murmly::lm {
namespace {

// Drains the stream on `executor` into a list; records the error, if any.
struct Drained {
  std::vector<Generation> elements;
  std::exception_ptr error;
  bool done = false;
};

// The stream is held by reference and must outlive the coroutine; the record is shared, so the
// coroutine keeps it alive itself.
Task<void> drain(ResponseStream& stream, std::shared_ptr<Drained> out) {
  try {
    while (auto element = co_await stream.next()) out->elements.push_back(*element);
  } catch (...) {
    out->error = std::current_exception();
  }
  // Reached after a normal end and after a caught exception alike; error tells the two apart.
  out->done = true;
}

TEST(ResponseStreamTest, ElementsFromAnotherThreadThenTheEnd) {
  ManualExecutor executor;
  auto [stream, producer] = ResponseStream::make();
  auto out = std::make_shared<Drained>();
  auto task = launch(executor, drain(stream, out));
  std::thread thread([producer = producer] {
    producer.yield(Generation::chunk("Hel"));
    producer.yield(Generation::chunk("lo"));
    producer.yield(Generation::info(CompletionInfo{StopReason::stop, 3, 2}));
    producer.finish();
  });
  ASSERT_TRUE(executor.runUntil([&] { return out->done; }));
  thread.join();
  ASSERT_EQ(out->elements.size(), 3u);
  EXPECT_EQ(out->elements[0], Generation::chunk("Hel"));
  EXPECT_EQ(out->elements[2].completion().stopReason, StopReason::stop);
  EXPECT_FALSE(out->error);
}

TEST(ResponseStreamTest, ErrorsAndAProducerGoneWithoutFinishing) {
  ManualExecutor executor;
  {
    auto [stream, producer] = ResponseStream::make();
    auto out = std::make_shared<Drained>();
    auto task = launch(executor, drain(stream, out));
    producer.yield(Generation::chunk("a"));
    // The element yielded before the failure must still arrive, hence one element and an error.
    producer.fail(std::make_exception_ptr(LanguageModelError(LanguageModelError::Kind::generationFailed, "boom")));
    ASSERT_TRUE(executor.runUntil([&] { return out->done; }));
    EXPECT_EQ(out->elements.size(), 1u);
    EXPECT_TRUE(out->error);
  }
  {
    auto pair = ResponseStream::make();
    auto out = std::make_shared<Drained>();
    auto task = launch(executor, drain(pair.first, out));
    { auto gone = std::move(pair.second); }
    // The producer was destroyed without finish() or fail(); the consumer must get an error, not a
    // normal end or an endless wait.
    ASSERT_TRUE(executor.runUntil([&] { return out->done; }));
    ASSERT_TRUE(out->error);
    EXPECT_THROW(std::rethrow_exception(out->error), LanguageModelError);
  }
}

TEST(ResponseStreamTest, DroppingOrCancellingTheStreamAsksTheProducerToStop) {
  auto [stream, producer] = ResponseStream::make();
  EXPECT_FALSE(producer.stopRequested());
  { ResponseStream dropped = std::move(stream); }
  EXPECT_TRUE(producer.stopToken().stop_requested());
  EXPECT_FALSE(producer.yield(Generation::chunk("late")));

  auto other = ResponseStream::make();
  other.first.cancel();
  EXPECT_TRUE(other.second.stopRequested());
}

TEST(ResponseStreamTest, CancellingTheConsumerEndsItsWait) {
  ManualExecutor executor;
  auto [stream, producer] = ResponseStream::make();
  auto out = std::make_shared<Drained>();
  auto task = launch(executor, drain(stream, out));
  executor.runUntil([] { return true; });
  // The producer is alive and has yielded nothing, so only this cancellation can end the wait.
  task.cancel();
  ASSERT_TRUE(executor.runUntil([&] { return out->done; }));
  EXPECT_TRUE(out->elements.empty());
}

}  // namespace
}  // namespace murmly::lm
