#include "support/Executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "support/Clock.h"
#include "support/Error.h"
#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "support/Timeout.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

// The shared pool's timer thread reads the steady clock while the process exits; the clock used
// to be a function-local static destroyed under it. An exit handler registered before the clock's
// first use runs after every static destructor, as such a thread would.
const Clock* volatile clockSeenAtExit = nullptr;

TEST(ExecutorExitTest, TheSteadyClockOutlivesStaticDestructionAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          // A virtual call, as the run loop makes it: on a destroyed clock it finds no now().
          const auto now = clockSeenAtExit->now();
          std::_Exit(now.time_since_epoch().count() > 0 ? 0 : 3);
        });
        clockSeenAtExit = &SteadyClock::shared();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExecutorTest, AssertOnExecutorAcceptsItsExecutorsThreadsOnly) {
  ManualExecutor main("main");
  SerialQueue queue("test.assert", QueuePriority::utility);
  assertOnExecutor(main, "AppState");  // the test thread drives `main`
  main.post([&] { assertOnExecutor(main, "AppState"); });
  main.runUntilIdle();
  queue.postAndWait([&] { assertOnExecutor(queue, "the tap"); });
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(queue.postAndWait([&] { assertOnExecutor(main, "AppState"); }),
               "AppState used off its executor \"main\" \\(on \"test.assert\"\\)");
#endif
}

// Error::what() made its text in a mutable member on every call: two threads describing one
// rethrown error raced.
TEST(ErrorTest, OneErrorIsDescribedOnManyThreadsAtOnce) {
  const TimeoutError error(500ms);
  std::string seen[4];
  std::thread threads[4];
  for (int t = 0; t < 4; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 200; ++i) seen[t] = error.what();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : seen) EXPECT_EQ(text, "The operation timed out after 0.500 s.");
}

}  // namespace
}  // namespace murmly
