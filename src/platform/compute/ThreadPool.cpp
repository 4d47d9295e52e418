#include "platform/compute/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace murmly {

struct ThreadPool::Job {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  // Guarded by the pool's mutex: the workers inside runIndices() for this job, which keep the job
  // alive until they leave, and the first exception.
  std::atomic<std::size_t> active{0};
  std::exception_ptr error;
  std::condition_variable done;
};

namespace {

// Polls `ready` for up to `spin`; true when it held in time.
template <typename Ready>
bool spinUntil(std::chrono::microseconds spin, const Ready& ready) {
  if (spin.count() == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (unsigned round = 0;; ++round) {
    if (ready()) return true;
    if ((round & 63) == 63 && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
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
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t ThreadPool::defaultThreadCount() {
  // The processors of this process's affinity mask (taskset, a cpuset), not all the machine has:
  // more threads than that only take turns, and polling workers then starve everything else.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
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

void ThreadPool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  Job job;
  job.body = &body;
  job.count = count;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    queued_.store(jobs_.size(), std::memory_order_release);
  }
  if (count - 1 >= workers_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 1; i < count; ++i) wake_.notify_one();
  }
  runIndices(job);
  {
    // Every index is handed out: take the job off the queue so that no worker picks it up again.
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (*it == &job) {
        jobs_.erase(it);
        break;
      }
    }
    queued_.store(jobs_.size(), std::memory_order_release);
  }
  spinUntil(spin_, [&] { return job.active.load(std::memory_order_acquire) == 0; });
  std::unique_lock lock(mutex_);
  job.done.wait(lock, [&] { return job.active == 0; });
  // With no worker inside, every index has been claimed and run to its end.
  if (job.error) std::rethrow_exception(job.error);
}

void ThreadPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && jobs_.empty() && spin_.count() > 0) {
      lock.unlock();
      spinUntil(spin_, [&] { return queued_.load(std::memory_order_acquire) > 0; });
      lock.lock();
    }
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_ && jobs_.empty()) return;
    Job* job = jobs_.front();
    if (job->next.load(std::memory_order_relaxed) >= job->count) {
      // Exhausted: drop it so the next job is served; its owner may also be removing it.
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      continue;
    }
    ++job->active;
    lock.unlock();
    runIndices(*job);
    lock.lock();
    if (--job->active == 0) job->done.notify_all();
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
