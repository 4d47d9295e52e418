/*
 * Runs QtMainExecutor on a real Qt event loop and checks that jobs, timers and coroutine steps run
 * on the main thread in the order posted. Tests post their work first and then call exec(), which
 * blocks until a job calls quit(). Variables touched by those jobs need no lock, as the jobs share
 * one thread.
 */
#include "platform/qt/QtMainExecutor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/Task.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

// An application object and the executor on it; the event loop fails the test after 10 s.
class QtMainExecutorTest : public ::testing::Test {
 protected:
  int exec() {
    // A normal quit() makes exec() return 0, so the 1 given here fails the caller's check instead
    // of letting the test hang.
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });
    return app.exec();
  }

  // Declaration order matters: QCoreApplication keeps referring to argc and argv, so they are
  // built before it and destroyed after it, and the executor comes last because it needs the
  // application.
  int argc = 1;
  char name[12] = "murmly-test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QtMainExecutor main;
};

TEST_F(QtMainExecutorTest, TasksRunOnTheEventLoopThreadAndResumeThere) {
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::thread::id> stepsOn;
  std::thread helper;
  auto task = launch(main, [&]() -> Task<int> {
    stepsOn.push_back(std::this_thread::get_id());
    co_await sleepFor(2ms);
    stepsOn.push_back(std::this_thread::get_id());
    // The continuation is resumed from another thread, yet the step after the await must run on
    // the main thread again.
    auto start = [&](Continuation<int> c) { helper = std::thread([c] { c.resume(3); }); };
    int v = co_await withContinuation<int>(start);
    stepsOn.push_back(std::this_thread::get_id());
    // quit() only asks the loop to end; control returns to it after co_return, so the result is
    // there once exec() is back.
    QCoreApplication::quit();
    co_return v;
  });
  EXPECT_EQ(exec(), 0);
  helper.join();
  EXPECT_EQ(task.result(), 3);
  EXPECT_EQ(stepsOn, (std::vector<std::thread::id>{mainThread, mainThread, mainThread}));
}

TEST_F(QtMainExecutorTest, JobsFromManyThreadsRunInTheirOrderAndInvalidatedTimersNever) {
  constexpr int kThreads = 4;
  constexpr int kJobs = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the main thread
  int ran = 0;
  bool cancelledFired = false;
  auto cancelled = main.postAfter(1ms, [&] { cancelledFired = true; });
  cancelled.invalidate();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        main.post([&, t, i] {
          seen[static_cast<std::size_t>(t)].push_back(i);
          // The last of the 4 * 500 = 2000 jobs quits after another 5 ms, which gives the
          // invalidated 1 ms timer time to fire if it still could.
          if (++ran == kThreads * kJobs) main.postAfter(5ms, [] { QCoreApplication::quit(); });
        });
      }
    });
  }
  EXPECT_EQ(exec(), 0);
  for (auto& p : posters) p.join();
  EXPECT_FALSE(cancelledFired);
  // Order is promised per posting thread only; jobs of different threads may interleave.
  for (const auto& perThread : seen) {
    ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(perThread[static_cast<std::size_t>(i)], i);
  }
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// A job that opens a modal dialog spins a nested event loop; the jobs posted after it used to
// wait for the dialog while later ones ran inside it.
TEST_F(QtMainExecutorTest, JobsKeepTheirOrderWhileAJobSpinsANestedEventLoop) {
  std::vector<std::string> order;
  main.post([&] {
    order.push_back("dialog opens");
    QEventLoop dialog;
    // This job is posted once the loop runs, so it queues behind the three posted below. The
    // nested loop must run those first, and then this one closes it.
    main.post([&] {
      order.push_back("posted inside");
      dialog.quit();
    });
    dialog.exec();
    order.push_back("dialog closed");
    main.post([] { QCoreApplication::quit(); });
  });
  main.post([&] { order.push_back("second"); });
  // The throwing job leaves no entry in order; the fault line in the log shows that it ran, and
  // "fourth" that the queue went on.
  main.post([&] { throw std::runtime_error("third failed"); });
  main.post([&] { order.push_back("fourth"); });
  ScopedLogCapture logs;
  EXPECT_EQ(exec(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"dialog opens", "second", "fourth", "posted inside", "dialog closed"}));
  EXPECT_TRUE(logs.contains(LogLevel::fault, "A job on main ended with an uncaught error: third failed"));
}

TEST_F(QtMainExecutorTest, TheMainThreadCountsAsTheExecutorsOutsideItsJobs) {
  EXPECT_TRUE(main.isCurrent());
  // Starts as true so that the check passes only if the worker really stored false.
  bool onWorker = true;
  std::thread([&] { onWorker = main.isCurrent(); }).join();
  EXPECT_FALSE(onWorker);
}

}  // namespace
}  // namespace murmly
