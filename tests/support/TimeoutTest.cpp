/*
 * Checks withTimeout on virtual time, so each outcome and the moment it comes can be compared
 * exactly. The table test launches one caller coroutine per case, moves the clock by hand and then
 * reads what the caller noted in a Seen. The pool test sets a real thread against the virtual
 * limit, so there the test also has to wait for that thread.
 */
#include "support/Timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "support/ManualExecutor.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

Task<std::string> answerAfter(Duration delay, std::string value) {
  co_await sleepFor(delay);
  co_return value;
}

// What the caller saw: a value or the kind of error, and when.
struct Seen {
  std::string what;
  TimePoint at;
};

TEST(TimeoutTest, TheFirstOfValueErrorTimeOutOrCancellationDecides) {
  struct Case {
    const char* name;
    Duration work;
    bool fails;
    bool cancelAt3ms;
    std::string expected;
    Duration at;
  };
  const Case cases[] = {
      {"in time", 2ms, false, false, "value", 2ms},
      {"error in time", 2ms, true, false, "error", 2ms},
      {"too slow", 50ms, false, false, "timeout", 5ms},
      {"cancelled", 50ms, false, true, "cancelled", 3ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor main;
    const TimePoint start = main.now();
    Seen seen;
    auto caller = launch(main, [&]() -> Task<void> {
      auto work = [&c]() -> Task<std::string> {
        if (c.fails) {
          co_await sleepFor(c.work);
          throw std::runtime_error("failed");
        }
        co_return co_await answerAfter(c.work, "value");
      };
      try {
        // The limit is 5 ms in all cases: work of 2 ms ends first, and work of 50 ms loses at 5 ms
        // unless the cancel at 3 ms comes before both.
        seen.what = co_await withTimeout(5ms, work());
      } catch (const TimeoutError& e) {
        seen.what = "timeout";
        EXPECT_EQ(e.after(), Duration(5ms));
        EXPECT_EQ(e.localizedDescription(), "The operation timed out after 0.005 s.");
      } catch (const CancellationError&) {
        seen.what = "cancelled";
      } catch (const std::runtime_error&) {
        seen.what = "error";
      }
      seen.at = main.now();
    });
    if (c.cancelAt3ms) {
      main.advanceBy(3ms);
      caller.cancel();
    }
    // This goes past the 50 ms sleep as well, so a caller that is not done by now is stuck, not
    // merely early.
    main.advanceBy(100ms);
    ASSERT_TRUE(caller.isDone());
    EXPECT_EQ(seen.what, c.expected);
    EXPECT_EQ(seen.at - start, c.at);
    EXPECT_FALSE(main.nextTimerDeadline().has_value()) << "the loser's timer is gone";
  }
}

TEST(TimeoutTest, AnOverrunOperationOnAPoolIsAskedToStopAndItsResultDropped) {
  ManualExecutor main;
  WorkerPool pool("test.timeout", {.coreThreads = 1, .maxThreads = 2});
  // Atomic because a pool thread writes it while the test thread reads it.
  std::atomic<bool> stopped{false};
  auto caller = launch(main, [&]() -> Task<bool> {
    auto spin = [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    };
    try {
      co_await withTimeout(main, 10ms, runOn(pool, spin));
    } catch (const TimeoutError&) {
      co_return true;
    }
    co_return false;
  });
  main.runUntilIdle();
  main.advanceBy(10ms);
  ASSERT_TRUE(caller.isDone());
  EXPECT_TRUE(caller.result());
  // The caller finished at the time limit without the function's result, so only this wait covers
  // the pool thread's write.
  ASSERT_TRUE(main.runUntil([&] { return stopped.load(); })) << "the overrun function saw its stop token";
}

}  // namespace
}  // namespace murmly
