/*
 * Runs posted jobs on a set of threads that grows with the backlog and shrinks again when idle.
 * post() queues a job and may call spawnLocked(); each worker then loops, taking jobs from the
 * front of the queue or sleeping on a condition variable. Delayed jobs wait on a separate timer
 * queue that only forwards them to post(). Queue, counters and closing flag live in one block
 * guarded by its mutex.
 */
#include "support/WorkerPool.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "support/Error.h"
#include "support/Logger.h"
#include "support/SerialQueue.h"

namespace murmly {

// Owned jointly by the pool and its workers, so the last worker can still notify and unlock after
// the destructor has stopped waiting and the pool is gone.
struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable allDone;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;
};

WorkerPool::WorkerPool(std::string name) : WorkerPool(std::move(name), Options{}) {}

WorkerPool::WorkerPool(std::string name, Options options)
    : name_(std::move(name)), options_([&] {
        Options o = options;
        // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
        // The next line lifts a smaller maximum: 96 core threads with a maximum of 64 gives 96.
        if (o.coreThreads == 0) o.coreThreads = std::max(1u, std::thread::hardware_concurrency());
        o.maxThreads = std::max(o.maxThreads, o.coreThreads);
        return o;
      }()),
      shared_(std::make_shared<Shared>()) {}

WorkerPool::~WorkerPool() {
  endLifetime();
  {
    std::lock_guard lock(timersMutex_);
    timers_.reset();  // delivers nothing more
  }
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
  shared_->allDone.wait(lock, [&] { return shared_->threads == 0; });
}

void WorkerPool::post(Job job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->closing) return;
  shared_->jobs.push_back(std::move(job));
  // A worker that was notified but has not yet woken still counts as idle, so the test compares
  // with the queue length: one idle worker and two queued jobs start another thread.
  if (shared_->idle < shared_->jobs.size() && shared_->threads < options_.maxThreads) {
    try {
      spawnLocked();
    } catch (const std::exception& error) {
      if (shared_->threads == 0) {
        // Nobody would ever run it: hand it back to the caller, who learns why.
        Job refused = std::move(shared_->jobs.back());
        // The lock has been held since push_back, so the last entry is still this job.
        shared_->jobs.pop_back();
        lock.unlock();
        throw;
      }
      // The job waits for a worker that is busy now.
      appLogger("runtime").error("%{public}s could not start a worker thread: %{public}s", name_,
                                 localizedDescription(error));
    }
  }
  shared_->wake.notify_one();
}

void WorkerPool::spawnLocked() {
  const bool core = shared_->threads < options_.coreThreads;
  auto body = [shared = shared_, core, name = name_, idleTimeout = options_.idleTimeout, this] {
    configureCurrentThread(name, QueuePriority::userInitiated);
    CurrentScope scope(this);
    std::unique_lock lock(shared->mutex);
    for (;;) {
      if (!shared->jobs.empty()) {
        Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        detail::runJob(job, *this);
        // Releases what the job captured while the mutex is free; a captured object's destructor
        // may itself call post(), which would deadlock under the lock.
        job = nullptr;
        lock.lock();
        continue;
      }
      // Checked only once the queue is empty, so closing still drains jobs already posted.
      if (shared->closing) break;
      ++shared->idle;
      bool timedOut = false;
      if (core) {
        shared->wake.wait(lock);
      } else {
        timedOut = shared->wake.wait_for(lock, idleTimeout) == std::cv_status::timeout;
      }
      --shared->idle;
      // A job may arrive between the timeout and the reacquired lock, so a timed-out worker leaves
      // only if the queue is still empty.
      if (timedOut && shared->jobs.empty()) break;
    }
    --shared->threads;
    shared->allDone.notify_all();
  };
  if (options_.startThread) {
    options_.startThread(std::move(body));
  } else {
    std::thread(std::move(body)).detach();
  }
  // The caller holds the mutex throughout, so the new worker cannot take a job or lower the count
  // before this line.
  ++shared_->threads;  // counted only once the thread exists
}

TimerHandle WorkerPool::postAt(TimePoint deadline, Job job) {
  std::lock_guard lock(timersMutex_);
  if (!timers_) timers_ = std::make_unique<SerialQueue>(name_ + ".timers", QueuePriority::userInitiated);
  return timers_->postAt(deadline, [this, job = std::move(job)]() mutable { post(std::move(job)); });
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool("com.murmly.workers");
  return *pool;
}

}  // namespace murmly
