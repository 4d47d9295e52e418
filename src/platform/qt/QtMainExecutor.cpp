#include "platform/qt/QtMainExecutor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace murmly {

QtMainExecutor::QtMainExecutor() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) {
    throw std::runtime_error(std::string("main executor: eventfd failed: ") + std::strerror(errno));
  }
  context_ = std::make_unique<QObject>();
  notifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { drain(); });
}

QtMainExecutor::~QtMainExecutor() {
  endLifetime();
  notifier_.reset();
  // Destroying a dropped job may abandon a task whose clean-up posts again: those posts are
  // refused because the queue is closed.
  for (;;) {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(jobs_);
    }
    if (dropped.empty()) break;
  }
  ::close(wakeFd_);
}

void QtMainExecutor::signalLocked() {
  if (signalled_) return;
  signalled_ = true;
  const std::uint64_t one = 1;
  // The counter only says "there is work"; a full counter (never in practice) also wakes.
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void QtMainExecutor::post(Job job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  jobs_.push_back(std::move(job));
  signalLocked();
}

void QtMainExecutor::drain() {
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    signalled_ = false;
    budget = jobs_.size();
  }
  CurrentScope scope(this);
  // Runs as many jobs as are queued now; jobs they post wait for the next wake-up, so the event
  // loop (input, timers) is never starved by a job that keeps posting. Jobs are taken one at a
  // time from the shared queue, and the wake-up is re-armed while any remain: a job that spins a
  // nested event loop lets that loop run the following jobs, in order.
  for (; budget > 0; --budget) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!jobs_.empty()) signalLocked();
    }
    detail::runJob(job, *this);
  }
}

TimerHandle QtMainExecutor::postAt(TimePoint deadline, Job job) {
  auto valid = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<Job>(std::move(job));
  post([this, deadline, valid, shared] { arm(deadline, valid, shared); });
  return TimerHandle(valid);
}

void QtMainExecutor::arm(TimePoint deadline, std::shared_ptr<std::atomic<bool>> valid, std::shared_ptr<Job> job) {
  if (!valid->load(std::memory_order_acquire)) return;
  const auto left = deadline - clock().now();
  if (left <= Duration::zero()) {
    if (valid->exchange(false, std::memory_order_acq_rel)) {
      CurrentScope scope(this);
      detail::runJob(*job, *this);
    }
    return;
  }
  // Qt's timers count whole milliseconds; round up and re-arm if woken a little early.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999));
  QTimer::singleShot(ms, Qt::PreciseTimer, context_.get(), [this, deadline, valid, job] { arm(deadline, valid, job); });
}

}  // namespace murmly
