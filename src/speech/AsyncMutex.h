#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "support/Task.h"

namespace murmly {

// A first-come, first-served lock for tasks: lock() suspends the awaiting task (never a thread)
// until every earlier holder has released, then answers the holder's Lock. The lock is
// released when the last copy of that Lock is destroyed, and passes straight to the next waiter,
// which resumes on its own executor. Any thread. A waiting task is not woken by cancellation:
// it gets the lock and sees its cancellation at its next check. Await lock() directly
// (`auto lock = co_await mutex.lock();`): a launched Task keeps a copy of its result, which
// would hold the lock as long as that Task lives.
class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    bool ownsLock() const { return static_cast<bool>(token_); }

   private:
    friend class AsyncMutex;
    struct Token;
    explicit Lock(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
  };

  AsyncMutex() : core_(std::make_shared<Core>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Lock> lock();
  // True while some task holds the lock.
  bool isLocked() const;

 private:
  struct Core {
    std::mutex mutex;
    bool held = false;
    std::deque<Continuation<void>> waiters;
    void release();
  };
  std::shared_ptr<Core> core_;
};

struct AsyncMutex::Lock::Token {
  explicit Token(std::shared_ptr<AsyncMutex::Core> c) : core(std::move(c)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { core->release(); }
  std::shared_ptr<AsyncMutex::Core> core;
};

}  // namespace murmly
