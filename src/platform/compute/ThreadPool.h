#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmly {

// Fork-join compute threads for the speech engine's and the language model's kernels.
//
// parallelFor() splits a range of indices among the pool's threads and the calling thread, and
// returns when every index has run. Several threads may call parallelFor() on one pool at once
// (parallel encoder windows share a pool): their jobs are served in arrival order, and each caller
// works on its own job too, so a caller never waits on work queued behind someone else's. A pool
// of one thread has no workers; the caller then runs everything itself.
//
// The pool is a fixed size, unlike the support worker pool: compute work wants exactly as many
// threads as cores it was given, and a short fork-join region must not pay for a job queue entry
// per index.
class ThreadPool {
 public:
  // threads counts the caller: 1 runs everything on the caller; 0 means defaultThreadCount().
  // spin: how long an idle worker, and a caller waiting for the last indices, keep polling
  // before they sleep. Callers that fork and join hundreds of times in a row (a language
  // model's decoding step) save a wake-up each time; 0 sleeps at once. While polling, a
  // dispatch costs a lock, a queue entry and no system call.
  explicit ThreadPool(std::size_t threads = 0, std::chrono::microseconds spin = std::chrono::microseconds(0));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The number of threads a parallelFor() may use, the caller included.
  std::size_t size() const { return workers_.size() + 1; }

  // Runs body(i) for every i in [0, count), each exactly once, on any of the pool's threads or the
  // caller. Exceptions thrown by body are rethrown here (the first one; the rest of the indices
  // still run to completion so that nothing outlives the call).
  void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

  // parallelFor() calls so far that were shared with the workers (those of one index or on a
  // pool of one thread run on the caller and are not counted): a measure of fork-join points.
  std::size_t forkJoins() const { return forkJoins_.load(std::memory_order_relaxed); }

  // The processors this process may use (std::thread::hardware_concurrency, at least 1).
  static std::size_t defaultThreadCount();

 private:
  struct Job;
  void workerLoop();
  void runIndices(Job& job);
  void leave(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;  // workers sleeping for a job
  std::condition_variable done_;  // callers sleeping until the workers left their job
  std::deque<Job*> jobs_;  // jobs with indices not yet handed out; not owned (callers own them)
  std::size_t sleepers_ = 0;        // workers waiting on wake_; guarded by mutex_
  std::atomic<std::size_t> waitingCallers_{0};  // callers waiting on done_
  std::chrono::microseconds spin_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  // Polled by idle workers: kept off the cache lines the callers and the mutex write.
  alignas(64) std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the mutex
  alignas(64) std::atomic<std::size_t> forkJoins_{0};
};

// pool->parallelFor(count, body), or body(0) … body(count − 1) on the caller when pool is null.
void parallelForOrInline(ThreadPool* pool, std::size_t count, const std::function<void(std::size_t)>& body);

// Runs body(begin, end) over [0, rows) in blocks of `block` rows (the last may be shorter),
// across the pool when given.
void forRowBlocks(ThreadPool* pool, std::size_t rows, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace murmly
