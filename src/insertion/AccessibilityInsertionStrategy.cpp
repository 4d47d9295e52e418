/*
 * Runs the blocking Accessibility write on a separate executor, suspends until its result is back,
 * logs it and converts it to an insertion outcome. The log wording and the returned outcome are
 * derived separately from the same result, so a change to how results map to outcomes needs the
 * matching change in the log texts.
 */
#include "insertion/AccessibilityInsertionStrategy.h"

#include "support/Logger.h"

namespace murmly {
namespace {

void logResult(const AXWriteResult& result, const std::string& app) {
  const Logger& log = appLogger("Insertion");
  switch (result.kind()) {
    case AXWriteResult::Kind::wrote: {
      const AXWriteVerdict& verdict = result.verdict();
      switch (verdict.kind()) {
        case AXWriteVerdict::Kind::confirmed:
          log.info("AX insertion confirmed via %{public}s in %{public}s", toString(verdict.signal()), app);
          return;
        case AXWriteVerdict::Kind::unconfirmed:
          log.notice("AX insertion unconfirmed (%{public}s) in %{public}s — treated as inserted",
                     toString(verdict.gap()), app);
          return;
        case AXWriteVerdict::Kind::contradicted:
          log.notice("AX insertion contradicted in %{public}s — falling through to clipboard", app);
          return;
      }
      return;
    }
    case AXWriteResult::Kind::notAttempted:
      log.notice("AX insertion not attempted (%{public}s) in %{public}s", toString(result.skipReason()), app);
      return;
    case AXWriteResult::Kind::setFailed:
      log.notice("AX set failed (%{public}d) in %{public}s", result.errorCode(), app);
      return;
  }
}

}  // namespace

Task<InsertionOutcome> AccessibilityInsertionStrategy::insert(std::string text,
                                                              std::optional<FrontmostApplication> application) {
  AXTextWriting* writer = &axWriter_;
  // The closure owns the text, so the write does not depend on the caller's string; the writer is
  // only pointed to and must stay alive until the write ends.
  auto write = [writer, text = std::move(text)] { return writer->write(text); };
  const AXWriteResult result = co_await runOn(blockingExecutor_, std::move(write));
  // Both the application and its bundle identifier may be absent, and either case logs "unknown".
  logResult(result, application && application->bundleIdentifier ? *application->bundleIdentifier : "unknown");
  co_return result.insertionOutcome();
}

}  // namespace murmly
