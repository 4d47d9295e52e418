/*
 * Fakes what insertion code asks of its surroundings: secure input, notifications, the frontmost
 * application and delayed jobs. The test sets the answers or reads the records, the code under
 * test calls the overridden methods, and a mutex in each object lets the two be on different
 * threads. Only the scheduler passes work on: its jobs go to the test's executor, and that
 * executor decides when they run.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "insertion/DegradedPathNotifying.h"
#include "insertion/FrontmostApplicationProviding.h"
#include "insertion/Scheduling.h"
#include "insertion/SecureInputChecking.h"

namespace murmly::testing {

// Secure input as the test sets it. Thread-safe.
class FakeSecureInputChecker final : public SecureInputChecking {
 public:
  // Leaving out the name clears an earlier one. Both fields change under one lock, but they are
  // read by separate calls, so a set() between two reads can pair the old flag with the new name.
  void set(bool enabled, std::optional<std::string> holderName = std::nullopt) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    holder_ = std::move(holderName);
  }
  bool isSecureEventInputEnabled() override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  std::optional<std::string> secureInputHolderName() override {
    std::lock_guard lock(mutex_);
    return holder_;
  }

 private:
  std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> holder_;
};

// Records the notifications it is asked to post. Thread-safe.
class FakeDegradedPathNotifier final : public DegradedPathNotifying {
 public:
  using Notification = std::pair<std::string, std::string>;  // title, body

  // Answers a copy, so the test can go through it while more notifications arrive.
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, body);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> notifications_;
};

// The frontmost application as the test sets it (none by default).
class FakeFrontmostApplicationProvider final : public FrontmostApplicationProviding {
 public:
  explicit FakeFrontmostApplicationProvider(std::optional<FrontmostApplication> application = std::nullopt)
      : application_(std::move(application)) {}

  void set(std::optional<FrontmostApplication> application) {
    std::lock_guard lock(mutex_);
    application_ = std::move(application);
  }
  std::optional<FrontmostApplication> frontmostApplication() override {
    std::lock_guard lock(mutex_);
    return application_;
  }

 private:
  std::mutex mutex_;
  std::optional<FrontmostApplication> application_;
};

// Delayed jobs on a test's executor (a ManualExecutor: virtual time); records every delay asked.
class VirtualTimeScheduler final : public Scheduling {
 public:
  explicit VirtualTimeScheduler(Executor& executor) : executor_(executor) {}

  std::vector<Duration> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  void schedule(Duration delay, Job job) override {
    {
      // The lock covers only the record and is released before the executor is called, so code run
      // from there may call schedule() or delays() without deadlock.
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
    }
    executor_.postAfter(delay, std::move(job));
  }

 private:
  // Held by reference, so the executor must outlive the scheduler.
  Executor& executor_;
  mutable std::mutex mutex_;
  std::vector<Duration> delays_;
};

}  // namespace murmly::testing
