#include "support/RunLoop.h"

#include <utility>

namespace murmly {

RunLoop::RunLoop(std::string name, const Clock& clock) : name_(std::move(name)), clock_(clock) {}

RunLoop::~RunLoop() { dropAll(); }

void RunLoop::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `job` is destroyed outside the lock, after this scope
    blocks_.push_back(std::move(job));
  }
  wake_.notify_all();
}

TimerHandle RunLoop::postAt(TimePoint deadline, Job job) {
  auto valid = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      valid->store(false);
      return TimerHandle(valid);
    }
    timers_.push(Timer{deadline, nextSequence_++, valid, std::nullopt, std::move(job)});
  }
  wake_.notify_all();
  return TimerHandle(valid);
}

TimerHandle RunLoop::addRepeatingTimer(TimePoint firstFire, Duration interval, Job job) {
  auto valid = std::make_shared<std::atomic<bool>>(true);
  if (interval <= Duration::zero()) interval = Duration(1);
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      valid->store(false);
      return TimerHandle(valid);
    }
    timers_.push(Timer{firstFire, nextSequence_++, valid, interval, std::move(job)});
  }
  wake_.notify_all();
  return TimerHandle(valid);
}

std::optional<Job> RunLoop::takeReadyLocked(TimePoint now) {
  if (!blocks_.empty()) {
    Job job = std::move(blocks_.front());
    blocks_.pop_front();
    return job;
  }
  while (!timers_.empty() && !timers_.top().valid->load(std::memory_order_acquire)) timers_.pop();
  if (timers_.empty() || timers_.top().deadline > now) return std::nullopt;

  Timer timer = timers_.top();
  timers_.pop();
  auto valid = timer.valid;
  if (timer.interval) {
    TimePoint next = timer.deadline + *timer.interval;
    if (next <= now) {
      const auto missed = (now - next) / *timer.interval + 1;
      next += missed * *timer.interval;
    }
    timers_.push(Timer{next, nextSequence_++, valid, timer.interval, timer.job});
    return Job([valid, job = std::move(timer.job)] {
      if (valid->load(std::memory_order_acquire)) job();
    });
  }
  return Job([valid, job = std::move(timer.job)] {
    // A one-shot timer is spent once it fires; invalidation after this point does nothing.
    if (valid->exchange(false, std::memory_order_acq_rel)) job();
  });
}

void RunLoop::run() {
  CurrentScope scope(this);
  std::unique_lock lock(mutex_);
  while (!stopRequested_) {
    if (auto job = takeReadyLocked(clock_.now())) {
      lock.unlock();
      (*job)();
      job.reset();
      lock.lock();
      continue;
    }
    if (wakeRequested_) {
      wakeRequested_ = false;
      continue;
    }
    if (!timers_.empty()) {
      wake_.wait_until(lock, timers_.top().deadline);
    } else {
      wake_.wait(lock);
    }
  }
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

void RunLoop::wakeUp() {
  {
    std::lock_guard lock(mutex_);
    wakeRequested_ = true;
  }
  wake_.notify_all();
}

std::size_t RunLoop::runUntilIdle() {
  CurrentScope scope(this);
  {
    std::lock_guard lock(mutex_);
    wakeRequested_ = false;
  }
  std::size_t count = 0;
  for (;;) {
    std::optional<Job> job;
    {
      std::lock_guard lock(mutex_);
      job = takeReadyLocked(clock_.now());
    }
    if (!job) return count;
    (*job)();
    ++count;
  }
}

std::optional<TimePoint> RunLoop::nextTimerDeadline() const {
  std::lock_guard lock(mutex_);
  auto copy = timers_;
  while (!copy.empty() && !copy.top().valid->load(std::memory_order_acquire)) copy.pop();
  if (copy.empty()) return std::nullopt;
  return copy.top().deadline;
}

bool RunLoop::hasReadyWork() const {
  std::lock_guard lock(mutex_);
  if (!blocks_.empty()) return true;
  auto copy = timers_;
  while (!copy.empty() && !copy.top().valid->load(std::memory_order_acquire)) copy.pop();
  return !copy.empty() && copy.top().deadline <= clock_.now();
}

bool RunLoop::waitForWork(Duration timeout) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [&] {
    if (!blocks_.empty() || wakeRequested_) return true;
    return !timers_.empty() && timers_.top().deadline <= clock_.now();
  });
}

void RunLoop::dropAll() {
  // Destroying a job may destroy a suspended task, whose clean-up may post again: those posts
  // are refused because the loop is closed, so this terminates.
  for (;;) {
    std::deque<Job> blocks;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      blocks.swap(blocks_);
      timers.swap(timers_);
    }
    if (blocks.empty() && timers.empty()) return;
  }
}

}  // namespace murmly
