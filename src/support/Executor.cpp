#include "support/Executor.h"

namespace murmly {
namespace {
thread_local Executor* tlsCurrentExecutor = nullptr;
}

Executor* currentExecutor() { return tlsCurrentExecutor; }

bool Executor::isCurrent() const { return tlsCurrentExecutor == this; }

Executor::CurrentScope::CurrentScope(Executor* executor) : previous_(tlsCurrentExecutor) {
  tlsCurrentExecutor = executor;
}

Executor::CurrentScope::~CurrentScope() { tlsCurrentExecutor = previous_; }

}  // namespace murmly
