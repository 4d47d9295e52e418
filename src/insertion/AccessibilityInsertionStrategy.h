#pragma once

#include "insertion/AXTextWriting.h"
#include "insertion/InsertionStrategy.h"
#include "support/Executor.h"

namespace murmly {

// Precise insertion: the Accessibility write, its result turned into an InsertionOutcome and
// logged. The blocking write runs as work of its own on `blockingExecutor` (the shared workers in
// production), never on the caller's thread; the caller waits without blocking.
class AccessibilityInsertionStrategy final : public InsertionStrategy {
 public:
  // Both must outlive the strategy.
  AccessibilityInsertionStrategy(AXTextWriting& axWriter, Executor& blockingExecutor)
      : axWriter_(axWriter), blockingExecutor_(blockingExecutor) {}

  // The application is used only for the log line.
  Task<InsertionOutcome> insert(std::string text, std::optional<FrontmostApplication> application) override;

 private:
  AXTextWriting& axWriter_;
  Executor& blockingExecutor_;
};

}  // namespace murmly
