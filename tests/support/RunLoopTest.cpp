/*
 * Checks the run loop and the two thread owners built around the same job interface, SerialQueue
 * and WorkerPool. Ordering and timer rules are tested on a ManualExecutor, where the test turns
 * the loop itself and time is virtual. Tests with real threads pass results back through promises,
 * or read shared data only after the queue or pool is gone. Descriptor tests feed a pipe and look
 * at when the handler is called, and the last tests make jobs and thread starts fail.
 */
#include "support/RunLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "support/SerialQueue.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

TEST(RunLoopTest, BlocksRunFifoAndTimersByDeadline) {
  ManualExecutor loop;
  std::vector<std::string> order;
  const auto t0 = loop.now();
  // The later deadline is posted first, so timers run in order of posting would fail the test.
  loop.postAt(t0 + 20ms, [&] { order.push_back("t20"); });
  loop.postAt(t0 + 10ms, [&] { order.push_back("t10"); });
  loop.post([&] { order.push_back("b1"); });
  loop.post([&] {
    order.push_back("b2");
    loop.post([&] { order.push_back("b3"); });
  });
  // A running job posts b3, and it still runs within this call; the timers stay put because the
  // clock has not moved.
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3"}));
  loop.advanceBy(15ms);
  EXPECT_EQ(order.back(), "t10");
  EXPECT_EQ(loop.now(), t0 + 15ms);
  loop.advanceBy(5ms);
  EXPECT_EQ(order.back(), "t20");
}

TEST(RunLoopTest, InvalidatedTimersNeverFire) {
  ManualExecutor loop;
  int fired = 0;
  auto handle = loop.postAfter(5ms, [&] { ++fired; });
  EXPECT_TRUE(handle.isValid());
  handle.invalidate();
  loop.advanceBy(10ms);
  EXPECT_EQ(fired, 0);
  auto oneShot = loop.postAfter(1ms, [&] { ++fired; });
  loop.advanceBy(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(oneShot.isValid()) << "a fired one-shot timer is spent";
}

TEST(RunLoopTest, RepeatingTimerKeepsItsCadenceAndSkipsMissedFires) {
  ManualExecutor loop;
  std::vector<Duration> fires;
  const auto t0 = loop.now();
  auto timer = loop.addRepeatingTimer(t0 + 1s, 1s, [&] { fires.push_back(loop.now() - t0); });
  loop.advanceBy(3s);
  EXPECT_EQ(fires, (std::vector<Duration>{1s, 2s, 3s}));
  // The loop was busy for 2.5 s: the fires at 4 s and 5 s are skipped, the next comes at 6 s.
  loop.manualClock().advance(2500ms);
  // This late fire comes at 5.5 s, so the list ends as 1, 2, 3, 5.5 and 6 s, the five fires
  // counted after the timer is invalidated.
  loop.runUntilIdle();
  EXPECT_EQ(fires.size(), 4u) << "one catch-up fire, not two";
  loop.advanceBy(500ms);
  EXPECT_EQ(fires.back(), 6s);
  timer.invalidate();
  loop.advanceBy(5s);
  EXPECT_EQ(fires.size(), 5u);
}

TEST(RunLoopTest, RunOnItsOwnThreadUntilStopped) {
  RunLoop loop("test.loop", SteadyClock::shared());
  std::promise<std::thread::id> ranOn;
  std::thread thread([&] { loop.run(); });
  // The post may land before or after run() begins on the other thread, and the job has to run
  // there in either case.
  loop.post([&] { ranOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ranOn.get_future().get(), thread.get_id());
  std::promise<void> timerFired;
  loop.postAfter(1ms, [&] { timerFired.set_value(); });
  timerFired.get_future().get();
  loop.stop();
  thread.join();
}

TEST(SerialQueueTest, RunsJobsInOrderOnOneNamedThread) {
  // Both containers live outside the queue's scope because its jobs write to them. Once the queue
  // is destroyed its jobs are over, and the test can read them without a lock.
  std::vector<int> order;
  std::set<std::thread::id> threads;
  {
    SerialQueue queue("com.murmly.test.serial", QueuePriority::utility);
    for (int i = 0; i < 100; ++i) {
      queue.post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Linux keeps 15 characters of a thread name plus the terminating zero, so the
        // 22-character label appears as its last 15 characters, not its first.
        EXPECT_STREQ(name, "mly.test.serial");
      });
    }
  }  // destruction runs what was posted
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkerPoolTest, BlockedWorkDoesNotStarveLaterWork) {
  WorkerPool pool("test.pool", {.coreThreads = 1, .maxThreads = 8});
  std::promise<void> release;
  auto released = release.get_future().share();
  // Abandoned work that keeps running: occupies the only core thread.
  pool.post([released] { released.wait(); });
  std::promise<void> later;
  pool.post([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  // The first worker is still blocked here, so the second job can only have run on another thread.
  EXPECT_GE(pool.threadCount(), 2u);
  release.set_value();
}

TEST(WorkerPoolTest, DelayedJobsRunOnTheWorkers) {
  WorkerPool pool("test.pool", {.coreThreads = 2});
  std::promise<bool> ranOnPool;
  // The question is asked inside the delayed job, so true means that a pool worker ran it and not
  // some separate timer thread.
  pool.postAfter(1ms, [&] { ranOnPool.set_value(pool.isCurrent()); });
  EXPECT_TRUE(ranOnPool.get_future().get());
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// A pipe whose read end a loop watches.
struct Pipe {
  // The ends are non-blocking because takeAll reads until a read fails: on an empty pipe that
  // gives -1 at once, where a blocking read would hang the loop.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put(char c) const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
  std::string takeAll() const {
    std::string out;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1) out.push_back(c);
    return out;
  }
  int fds[2] = {-1, -1};
};

TEST(RunLoopDescriptorTest, ReadyDescriptorsAreServedBetweenJobsUntilCancelled) {
  ManualExecutor loop;
  Pipe pipe;
  std::vector<std::string> seen;
  auto source = loop.addDescriptorSource(pipe.fds[0], DescriptorEvents::readable, [&](DescriptorEvents events) {
    EXPECT_TRUE(hasAny(events, DescriptorEvents::readable));
    seen.push_back("read " + pipe.takeAll());
  });
  EXPECT_EQ(loop.runUntilIdle(), 0u) << "nothing to read yet";
  pipe.put('a');
  pipe.put('b');
  loop.post([&] { seen.push_back("job"); });
  loop.runUntilIdle();
  // Both bytes were waiting, so one call of the handler takes them together, ahead of the job that
  // was posted after them.
  EXPECT_EQ(seen, (std::vector<std::string>{"read ab", "job"}));

  source.cancel();
  pipe.put('c');
  loop.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u) << "a cancelled source is not called again";
  // The byte is still in the pipe, so nobody read it after the cancel.
  EXPECT_EQ(pipe.takeAll(), "c");
  EXPECT_THROW((void)loop.addDescriptorSource(::open("/dev/null", O_RDONLY | O_CLOEXEC), DescriptorEvents::readable,
                                              [](DescriptorEvents) {}),
               std::system_error)
      << "a descriptor epoll cannot watch is refused";
}

TEST(RunLoopDescriptorTest, HangUpIsReportedAndAHandlerMayCancelItself) {
  ManualExecutor loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // Declared before it is filled, so that the handler can capture it by reference and cancel it
  // from inside.
  DescriptorSource source;
  std::vector<DescriptorEvents> calls;
  source = loop.addDescriptorSource(fds[0], DescriptorEvents::readable, [&](DescriptorEvents events) {
    calls.push_back(events);
    source.cancel();  // destroys this handler's own entry: must be safe
  });
  ::close(fds[1]);
  loop.runUntilIdle();
  // A hang-up stays pending on the descriptor, so this second pass would call the handler again if
  // its entry were still registered.
  loop.runUntilIdle();
  ASSERT_EQ(calls.size(), 1u);
  // Only readable was asked for, but epoll reports a hang-up regardless of the events requested.
  EXPECT_TRUE(hasAny(calls[0], DescriptorEvents::hangUp));
  ::close(fds[0]);
}

TEST(RunLoopDescriptorTest, ARunningLoopWakesForDescriptorsJobsAndTimersAndStopsSynchronously) {
  SerialQueue queue("test.descriptors", QueuePriority::utility);
  Pipe pipe;
  std::promise<std::string> read;
  DescriptorSource source;
  // Sources are added and removed on the queue's own thread, as a backend thread does.
  queue.postAndWait([&] {
    // The handler fulfils a promise, which can be done only once. Emptying the pipe keeps the
    // descriptor from becoming ready and calling it a second time.
    source = queue.runLoop().addDescriptorSource(pipe.fds[0], DescriptorEvents::readable,
                                                 [&](DescriptorEvents) { read.set_value(pipe.takeAll()); });
  });
  pipe.put('x');  // the loop sleeps in epoll: the descriptor alone wakes it
  EXPECT_EQ(read.get_future().get(), "x");
  std::promise<void> timer;
  queue.postAfter(2ms, [&] { timer.set_value(); });
  timer.get_future().get();

  bool ranOnQueue = false;
  EXPECT_TRUE(queue.postAndWait([&] {
    ranOnQueue = queue.isCurrent();
    source.cancel();
    // This job occupies the queue's only thread, so waiting for another job queued behind it would
    // never end.
    EXPECT_TRUE(queue.postAndWait([] {})) << "runs inline on the queue's own thread";
  }));
  EXPECT_TRUE(ranOnQueue);
  EXPECT_FALSE(source.isActive());
  EXPECT_THROW(queue.postAndWait([] { throw std::runtime_error("stop failed"); }), std::runtime_error)
      << "the job's error reaches the waiting caller";
}

TEST(RunLoopDescriptorTest, AJobThatThrowsIsLoggedAndTheLoopGoesOn) {
  ScopedLogCapture logs;
  ManualExecutor loop("test.throwing");
  std::vector<int> ran;
  loop.post([] { throw std::runtime_error("job failed"); });
  loop.post([&] { ran.push_back(2); });
  loop.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{2}));
  EXPECT_TRUE(logs.contains(LogLevel::fault, "A job on test.throwing ended with an uncaught error: job failed"));

  SerialQueue queue("test.throwing.q", QueuePriority::utility);
  queue.post([] { throw std::runtime_error("queue job failed"); });
  EXPECT_TRUE(queue.postAndWait([] {})) << "the queue's thread survived";

  // With one worker at most, the job after the throw runs only if the pool still has a thread for
  // it. The thrown int is not a std::exception, so catching that type alone would not be enough.
  WorkerPool pool("test.throwing.pool", {.coreThreads = 1, .maxThreads = 1});
  pool.post([] { throw 42; });
  std::promise<void> after;
  pool.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPoolTest, AThreadThatCannotStartNeitherMiscountsNorQueuesAJobNobodyRuns) {
  std::atomic<bool> failing{true};
  std::vector<std::thread> started;
  std::mutex startedMutex;
  WorkerPool::Options options{.coreThreads = 1, .maxThreads = 2};
  // Takes over how the pool starts threads, so that the test can make a start fail on demand, with
  // the same kind of error std::thread throws when the system has no more threads.
  options.startThread = [&](std::function<void()> body) {
    if (failing) throw std::system_error(EAGAIN, std::generic_category(), "no threads");
    std::lock_guard lock(startedMutex);
    started.emplace_back(std::move(body));
  };
  {
    WorkerPool pool("test.failing", options);
    std::atomic<int> ran{0};
    // The failed post must also take its job back out of the pool, or the worker started later
    // would run it and raise ran above zero.
    EXPECT_THROW(pool.post([&] { ++ran; }), std::system_error) << "no worker exists to run it";
    EXPECT_EQ(pool.threadCount(), 0u);

    failing = false;
    std::promise<void> release;
    auto released = release.get_future().share();
    pool.post([released] { released.wait(); });  // occupies the one worker
    EXPECT_EQ(pool.threadCount(), 1u);
    failing = true;
    std::promise<void> later;
    // The pool may grow to two threads, so this post tries a second start. That fails, but a
    // worker exists that will reach the job once released, so the caller sees no error.
    EXPECT_NO_THROW(pool.post([&] { later.set_value(); })) << "queued for the busy worker";
    EXPECT_EQ(pool.threadCount(), 1u) << "the failed start is not counted";
    release.set_value();
    EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran.load(), 0) << "the refused job never ran";
  }
  // The test owns these threads and joins them after the pool has gone; destroying a std::thread
  // that is still joinable would terminate the program.
  for (auto& t : started) t.join();
}

}  // namespace
}  // namespace murmly
