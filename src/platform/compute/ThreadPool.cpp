#include "platform/compute/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/compute/SpinPause.h"

namespace murmly {

// One parallelFor() call, on its caller's stack. The index counter and the count of workers
// inside sit on cache lines of their own: every thread increments the first per index, and the
// second is touched once per worker on entry and exit.
struct ThreadPool::Job {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t count = 0;
  std::exception_ptr error;  // the first exception; guarded by the pool's mutex
  alignas(64) std::atomic<std::size_t> next{0};
  // Workers inside runIndices() for this job. A worker enters only under the pool's mutex while
  // the job is queued, and never touches the job after its decrement: once the caller has taken
  // the job off the queue and seen zero here, the job may go.
  alignas(64) std::atomic<std::size_t> active{0};
};

namespace {

// Polls `ready` for up to `spin`; true when it held in time.
template <typename Ready>
bool spinUntil(std::chrono::microseconds spin, const Ready& ready) {
  if (ready()) return true;
  if (spin.count() == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    if ((round & 255) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    spinPause();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::chrono::microseconds spin) : spin_(spin) {
  if (threads == 0) threads = defaultThreadCount();
  workers_.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Polling workers look at queued_ only: nudge them so that they take the mutex and see the stop.
  queued_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t ThreadPool::defaultThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void ThreadPool::runIndices(Job& job) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    try {
      (*job.body)(i);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!job.error) job.error = std::current_exception();
    }
  }
}

void ThreadPool::leave(Job& job) {
  // Sequentially consistent, paired with the caller's increment of waitingCallers_ and its load
  // of active: either the caller sees zero, or this thread sees the caller waiting and wakes it.
  if (job.active.fetch_sub(1) != 1) return;
  if (waitingCallers_.load() == 0) return;
  std::lock_guard lock(mutex_);
  done_.notify_all();
}

void ThreadPool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  forkJoins_.fetch_add(1, std::memory_order_relaxed);
  Job job;
  job.body = &body;
  job.count = count;
  std::size_t wakeUps = 0;
  bool everyone = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    queued_.store(jobs_.size(), std::memory_order_release);
    wakeUps = std::min(sleepers_, count - 1);
    everyone = wakeUps == sleepers_;
  }
  if (wakeUps > 0 && everyone) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 0; i < wakeUps; ++i) wake_.notify_one();
  }
  runIndices(job);
  {
    // Every index is handed out: take the job off the queue so that no worker enters it again.
    std::lock_guard lock(mutex_);
    const auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
    queued_.store(jobs_.size(), std::memory_order_release);
  }
  if (!spinUntil(spin_, [&] { return job.active.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock lock(mutex_);
    waitingCallers_.fetch_add(1);
    done_.wait(lock, [&] { return job.active.load() == 0; });
    waitingCallers_.fetch_sub(1);
  }
  // With no worker inside, every index has been claimed and run to its end; the workers' writes
  // of the error happened before their decrements, which the loads above acquired.
  if (job.error) std::rethrow_exception(job.error);
}

void ThreadPool::workerLoop() {
  for (;;) {
    spinUntil(spin_, [&] { return queued_.load(std::memory_order_acquire) > 0; });
    std::unique_lock lock(mutex_);
    while (!stopping_ && jobs_.empty()) {
      ++sleepers_;
      wake_.wait(lock);
      --sleepers_;
    }
    if (jobs_.empty()) return;  // stopping, and nothing left to serve
    Job* job = jobs_.front();
    if (job->next.load(std::memory_order_relaxed) >= job->count) {
      // Exhausted: drop it so that the next job is served; its owner would remove it too.
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      continue;
    }
    job->active.fetch_add(1);
    lock.unlock();
    runIndices(*job);
    leave(*job);
  }
}

void parallelForOrInline(ThreadPool* pool, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (pool != nullptr) return pool->parallelFor(count, body);
  for (std::size_t i = 0; i < count; ++i) body(i);
}

void forRowBlocks(ThreadPool* pool, std::size_t rows, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (rows == 0) return;
  const std::size_t blocks = (rows + block - 1) / block;
  parallelForOrInline(pool, blocks, [&](std::size_t b) { body(b * block, std::min(rows, (b + 1) * block)); });
}

}  // namespace murmly
