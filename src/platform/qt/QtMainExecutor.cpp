#include "platform/qt/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace murmly {

QtMainExecutor::QtMainExecutor() : context_(std::make_unique<QObject>()) {
  if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::post(Job job) {
  QMetaObject::invokeMethod(
      context_.get(),
      [this, job = std::move(job)] {
        CurrentScope scope(this);
        job();
      },
      Qt::QueuedConnection);
}

TimerHandle QtMainExecutor::postAt(TimePoint deadline, Job job) {
  auto valid = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<Job>(std::move(job));
  QMetaObject::invokeMethod(
      context_.get(), [this, deadline, valid, shared] { arm(deadline, valid, shared); }, Qt::QueuedConnection);
  return TimerHandle(valid);
}

void QtMainExecutor::arm(TimePoint deadline, std::shared_ptr<std::atomic<bool>> valid, std::shared_ptr<Job> job) {
  if (!valid->load(std::memory_order_acquire)) return;
  const auto left = deadline - clock().now();
  if (left <= Duration::zero()) {
    if (valid->exchange(false, std::memory_order_acq_rel)) {
      CurrentScope scope(this);
      (*job)();
    }
    return;
  }
  // Qt's timers count whole milliseconds; round up and re-arm if woken a little early.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999));
  QTimer::singleShot(ms, Qt::PreciseTimer, context_.get(), [this, deadline, valid, job] { arm(deadline, valid, job); });
}

}  // namespace murmly
