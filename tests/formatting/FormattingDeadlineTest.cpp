/*
 * Checks which outcome FormattingDeadline::run gives when an operation, its time budget and a
 * cancelled caller compete. The fixture launches a caller coroutine on a virtual-time executor;
 * the caller awaits run() and stores the value or error name in answer_, with the virtual time at
 * which it got control back. A test moves the clock by hand, then checks that answer and, in
 * several cases, that no timer is left waiting. The last test drops virtual time for real worker
 * threads, where the winner is not predictable and just the totals can be checked.
 */
#include "formatting/contract/FormattingDeadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "support/ManualExecutor.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

// What run() answered: the value, or the name of the error it failed with.
struct Answer {
  // Both start empty. The caller fills value or error, so an unexpected outcome shows up as the
  // wrong one being set.
  std::optional<std::string> value;
  std::optional<std::string> error;
  std::optional<TimePoint> at;
};

class FormattingDeadlineTest : public ::testing::Test {
 protected:
  // Launches a caller on the main executor that runs `operation` within `budget`, with the
  // race's tasks on the same virtual-time executor.
  template <class F>
  Task<void> startCaller(Duration budget, F operation) {
    // The task keeps `this` and its own copy of the operation, but whatever the operation captured
    // by reference still belongs to the test body and has to outlive the run.
    return launch(main_, [this, budget, operation]() -> Task<void> {
      try {
        answer_.value = co_await FormattingDeadline::run(budget, operation, main_);
      } catch (const FormattingBudget::DeadlineExceeded&) {
        answer_.error = "DeadlineExceeded";
      } catch (const CancellationError&) {
        answer_.error = "CancellationError";
      } catch (const std::exception& e) {
        answer_.error = e.what();
      }
      // Reached after a value and after a handled error alike, so it records when the caller was
      // resumed, whatever the outcome.
      answer_.at = main_.now();
    });
  }

  ManualExecutor main_;
  Answer answer_;
  // Initialised from main_, which therefore has to be declared above it.
  TimePoint start_ = main_.now();
};

TEST_F(FormattingDeadlineTest, AnOperationThatFinishesInTimeAnswersItsValueAndStopsTheTimer) {
  auto operation = []() -> Task<std::string> {
    co_await sleepFor(10ms);
    co_return std::string("formatted");
  };
  auto caller = startCaller(1s, operation);
  // Exactly the operation's own 10 ms, far short of the 1 s budget, so the timer is still pending
  // when the value arrives and has to be cancelled.
  main_.advanceBy(10ms);
  ASSERT_TRUE(caller.isDone());
  EXPECT_EQ(answer_.value, "formatted");
  EXPECT_EQ(answer_.error, std::nullopt);
  EXPECT_EQ(answer_.at, start_ + 10ms);
  // The timer was cancelled: nothing is left waiting on the clock.
  EXPECT_EQ(main_.nextTimerDeadline(), std::nullopt);
}

TEST_F(FormattingDeadlineTest, AnOperationThatFailsAnswersItsOwnError) {
  auto operation = []() -> Task<std::string> {
    // The co_return below makes this lambda a coroutine, so the exception is carried by the task
    // instead of escaping from the call that creates it.
    throw std::runtime_error("formatter broke");
    co_return std::string();
  };
  auto caller = startCaller(1s, operation);
  // The clock is not moved, so the error has to arrive at start_ rather than when the budget ends.
  main_.runUntilIdle();
  ASSERT_TRUE(caller.isDone());
  EXPECT_EQ(answer_.error, "formatter broke");
  EXPECT_EQ(answer_.at, start_);
  EXPECT_EQ(main_.nextTimerDeadline(), std::nullopt);
}

TEST_F(FormattingDeadlineTest, AnOverrunOperationIsAbandonedNotAwaited) {
  // The operation ignores cancellation: it waits 5 s for an answer that nothing can cut short.
  bool operationEnded = false;
  bool sawCancellation = false;
  auto operation = [this, &operationEnded, &sawCancellation]() -> Task<std::string> {
    // Just the posted timer resumes this continuation, so cancelling the task cannot shorten the
    // wait as it would with sleepFor.
    auto start = [this](Continuation<void> continuation) {
      main_.postAfter(5s, [continuation] { continuation.resume(); });
    };
    co_await withContinuation<void>(start);
    sawCancellation = isTaskCancelled();
    operationEnded = true;
    co_return std::string("late");
  };
  auto caller = startCaller(100ms, operation);
  main_.advanceBy(100ms);
  ASSERT_TRUE(caller.isDone());
  EXPECT_EQ(answer_.error, "DeadlineExceeded");
  EXPECT_EQ(answer_.value, std::nullopt);
  EXPECT_EQ(answer_.at, start_ + 100ms);
  EXPECT_FALSE(operationEnded);

  // From 100 ms this reaches 5.1 s, past the operation's timer at 5 s. The abandoned operation now
  // runs to its end and sees that it was cancelled, but its late value must not change the
  // recorded answer. The flags it writes are locals of this test, so it has to end before the test
  // does.
  main_.advanceBy(5s);
  EXPECT_TRUE(operationEnded);
  EXPECT_TRUE(sawCancellation);
  EXPECT_EQ(answer_.value, std::nullopt);
  EXPECT_EQ(answer_.at, start_ + 100ms);
}

TEST_F(FormattingDeadlineTest, CancellingTheCallerFailsAtOnceAndCancelsTheOperation) {
  std::optional<std::string> operationOutcome;
  auto operation = [&operationOutcome]() -> Task<std::string> {
    try {
      co_await sleepFor(5s);
      operationOutcome = "finished";
    } catch (const CancellationError&) {
      operationOutcome = "cancelled";
      // Rethrown so that the operation ends as cancelled instead of going on to return "value".
      throw;
    }
    co_return std::string("value");
  };
  auto caller = startCaller(1s, operation);
  // 300 ms lies inside both the 1 s budget and the 5 s sleep, so neither side has finished when
  // the cancel comes.
  main_.advanceBy(300ms);
  ASSERT_FALSE(caller.isDone());
  caller.cancel();
  main_.runUntilIdle();
  ASSERT_TRUE(caller.isDone());
  EXPECT_EQ(answer_.error, "CancellationError");
  EXPECT_EQ(answer_.at, start_ + 300ms);
  EXPECT_EQ(operationOutcome, "cancelled");
  EXPECT_EQ(main_.nextTimerDeadline(), std::nullopt);
}

TEST_F(FormattingDeadlineTest, ACallerCancelledBeforeItRunsNeverCallsTheOperation) {
  bool called = false;
  auto operation = [&called]() -> Task<std::string> {
    called = true;
    co_return std::string("value");
  };
  auto caller = startCaller(1s, operation);
  // The launched caller has not taken its first step yet, so the cancellation is already in place
  // when it starts.
  caller.cancel();
  main_.runUntilIdle();
  ASSERT_TRUE(caller.isDone());
  EXPECT_EQ(answer_.error, "CancellationError");
  EXPECT_FALSE(called);
  // Moves past the 1 s budget to show that no timer left behind starts the operation or replaces
  // the error.
  main_.advanceBy(2s);
  EXPECT_FALSE(called);
  EXPECT_EQ(answer_.error, "CancellationError");
}

// On the shared worker threads the operation and the timer really race: whichever wins, the
// caller is resumed exactly once, on its own executor, with a value or the deadline error.
TEST(FormattingDeadlineRaceTest, OperationAndTimerOnWorkerThreadsDecideOnce) {
  ManualExecutor main;
  std::atomic<int> resumptions{0};
  int values = 0;
  int deadlines = 0;
  bool alwaysOnMain = true;
  auto operation = []() -> Task<int> { co_return 7; };
  auto caller = launch(main, [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      try {
        // A zero budget makes the timer due at once, so either side may win in a given round.
        const int value = co_await FormattingDeadline::run(Duration(0), operation);
        values += value == 7 ? 1 : 0;
      } catch (const FormattingBudget::DeadlineExceeded&) {
        ++deadlines;
      }
      alwaysOnMain = alwaysOnMain && main.isCurrent();
      resumptions.fetch_add(1);
    }
  });
  ASSERT_TRUE(main.runUntil([&] { return caller.isDone(); }, 30s));
  // Rethrows an error that the loop did not catch, which would otherwise go unnoticed.
  caller.result();
  EXPECT_EQ(resumptions.load(), 200);
  // A wrong value adds to neither counter, so a sum of 200 also proves that each value received
  // was 7.
  EXPECT_EQ(values + deadlines, 200);
  EXPECT_TRUE(alwaysOnMain);
}

}  // namespace
}  // namespace murmly
