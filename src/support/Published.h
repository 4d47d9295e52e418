#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "support/Executor.h"

namespace murmly {

// An RAII handle that keeps one subscriber attached. Destroying or cancelling it detaches the
// subscriber; a subscriber detached during a delivery is not called again, not even for the
// value being delivered. Outliving the publisher is harmless.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

// A published field: the one way Murmly's observable objects announce changes.
//
// - subscribe() calls the subscriber at once with the current value, then with every value
//   assigned afterwards, synchronously inside set().
// - Subscribers are called before the new value is stored: a subscriber that reads the field
//   during a delivery still sees the previous value.
// - A subscriber may assign, subscribe or unsubscribe during a delivery. An assignment made
//   during a delivery is queued and delivered (and stored) once the current value has reached
//   every subscriber and has been stored, so all subscribers see the values in one order and the
//   field ends with the last value assigned. A subscriber added during a delivery gets the stored
//   value at once and then the value being delivered.
// - A subscriber that throws does not stop the delivery: the other subscribers still get the
//   value, it is stored, queued assignments follow as usual, and then set() rethrows the first
//   error. The field therefore always ends with the last value assigned.
//
// Confined to one thread (in practice the main thread); it takes no locks. confineTo() names that
// executor, and debug builds then stop the process when set() or subscribe() runs elsewhere.
template <class T>
class Published {
 public:
  using Subscriber = std::function<void(const T&)>;

  explicit Published(T initial = T{}) : core_(std::make_shared<Core>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return core_->value; }
  const T& operator*() const { return core_->value; }
  const T* operator->() const { return &core_->value; }

  // Debug builds check every set() and subscribe() with assertOnExecutor(executor, what).
  void confineTo(const Executor& executor, const char* what) {
    confinedTo_ = &executor;
    confinedWhat_ = what;
  }

  void set(T value) {
    checkConfinement();
    Core& core = *core_;
    if (core.delivering) {
      core.pending.push_back(std::move(value));
      return;
    }
    // Hold the core so that a subscriber destroying the publisher cannot pull it away mid-loop.
    auto keep = core_;
    core.delivering = true;
    struct Reset {
      Core& core;
      ~Reset() {
        core.delivering = false;
        core.compact();
      }
    } reset{core};
    std::exception_ptr firstError;
    for (;;) {
      for (std::size_t i = 0; i < core.entries.size(); ++i) {
        auto entry = core.entries[i];
        if (!entry->active) continue;
        try {
          entry->subscriber(value);
        } catch (...) {
          if (!firstError) firstError = std::current_exception();
        }
      }
      core.value = std::move(value);
      if (core.pending.empty()) break;
      value = std::move(core.pending.front());
      core.pending.pop_front();
    }
    if (firstError) std::rethrow_exception(firstError);
  }

  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
    checkConfinement();
    auto entry = std::make_shared<Entry>(Entry{std::move(subscriber), true});
    core_->entries.push_back(entry);
    entry->subscriber(core_->value);
    std::weak_ptr<Core> weakCore = core_;
    std::weak_ptr<Entry> weakEntry = entry;
    return Subscription([weakCore, weakEntry] {
      auto lockedCore = weakCore.lock();
      auto lockedEntry = weakEntry.lock();
      if (!lockedCore || !lockedEntry) return;
      lockedEntry->active = false;
      if (!lockedCore->delivering) lockedCore->compact();
    });
  }

  std::size_t subscriberCount() const {
    std::size_t n = 0;
    for (const auto& e : core_->entries) n += e->active ? 1 : 0;
    return n;
  }

 private:
  struct Entry {
    Subscriber subscriber;
    bool active;
  };
  struct Core {
    explicit Core(T initial) : value(std::move(initial)) {}
    void compact() {
      std::erase_if(entries, [](const std::shared_ptr<Entry>& e) { return !e->active; });
    }
    T value;
    std::vector<std::shared_ptr<Entry>> entries;
    std::deque<T> pending;
    bool delivering = false;
  };
  void checkConfinement() const {
    if (confinedTo_) assertOnExecutor(*confinedTo_, confinedWhat_);
  }

  std::shared_ptr<Core> core_;
  const Executor* confinedTo_ = nullptr;
  const char* confinedWhat_ = nullptr;
};

}  // namespace murmly
