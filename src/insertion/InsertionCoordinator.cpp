/*
 * Takes a dictation's text from the caller's thread to one of the strategies and reduces the
 * outcome to a bool. insert first records the text on the main executor, then hands it to
 * insertOffMain on the workers and awaits the answer. There the secure-input check comes before
 * any choice of strategy, so an override cannot get round it. Only the Accessibility attempt from
 * the allow-list can be followed by a second strategy.
 */
#include "insertion/InsertionCoordinator.h"

#include "support/Logger.h"

namespace murmly {

InsertionCoordinator::InsertionCoordinator(AppState& appState, SecureInputGate& secureInputGate,
                                           SecureInputDegradedPathHandler& degradedPathHandler,
                                           PerAppOverrideStore& overrideStore, InsertionSettings& settings,
                                           FrontmostApplicationProviding& frontmostApplicationProvider,
                                           Strategies strategies, Executor& workers)
    : appState_(appState),
      secureInputGate_(secureInputGate),
      degradedPathHandler_(degradedPathHandler),
      overrideStore_(overrideStore),
      settings_(settings),
      frontmostApplicationProvider_(frontmostApplicationProvider),
      strategies_(strategies),
      workers_(workers) {}

Task<bool> InsertionCoordinator::insert(std::string text) {
  Executor& main = appState_.executor();
  if (main.isCurrent()) {
    appState_.lastFormattedText.set(text);
  } else {
    // The closure stays a named local because the coroutine reads its captures through it, so it
    // must live until the await below ends.
    auto record = [this, text]() -> Task<void> {
      appState_.lastFormattedText.set(text);
      co_return;
    };
    auto recorded = launch(main, record);
    co_await recorded;
  }
  auto work = launch(workers_, insertOffMain(std::move(text)));
  co_return co_await work;
}

Task<bool> InsertionCoordinator::insertOffMain(std::string text) {
  if (text.empty()) {
    appLogger("Insertion").info("Nothing to insert: the text is empty");
    co_return false;
  }
  const std::optional<FrontmostApplication> application = frontmostApplicationProvider_.frontmostApplication();

  if (secureInputGate_.isActive()) {
    degradedPathHandler_.handle(text, secureInputGate_.holderName());
    co_return false;
  }

  // Without an application or identifier, overrides and allow-list are skipped and the paste runs.
  const std::optional<std::string> bundleIdentifier = application ? application->bundleIdentifier : std::nullopt;
  if (bundleIdentifier) {
    if (auto kind = overrideStore_.override(*bundleIdentifier)) {
      const InsertionOutcome outcome = co_await strategy(*kind).insert(text, application);
      co_return outcome.isInserted();
    }
    if (settings_.preciseInsertionEnabled() && settings_.axAllowlist().count(*bundleIdentifier) != 0) {
      // The text is copied, not moved: the paste below still needs it if this attempt fails.
      const InsertionOutcome outcome = co_await strategies_.accessibility.insert(text, application);
      if (outcome.isInserted()) co_return true;
    }
  }
  const InsertionOutcome outcome = co_await strategies_.clipboard.insert(std::move(text), application);
  co_return outcome.isInserted();
}

InsertionStrategy& InsertionCoordinator::strategy(InsertionStrategyKind kind) const {
  switch (kind) {
    case InsertionStrategyKind::clipboardPaste: return strategies_.clipboard;
    case InsertionStrategyKind::accessibility: return strategies_.accessibility;
    case InsertionStrategyKind::unicodeKeystroke: return strategies_.unicodeKeystroke;
  }
  // Reached only by a value outside the enumerators.
  return strategies_.clipboard;
}

}  // namespace murmly
