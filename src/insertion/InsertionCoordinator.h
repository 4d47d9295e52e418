#pragma once

#include <string>

#include "insertion/FrontmostApplicationProviding.h"
#include "insertion/InsertionSettings.h"
#include "insertion/InsertionStrategy.h"
#include "insertion/PerAppOverrideStore.h"
#include "insertion/SecureInputDegradedPathHandler.h"
#include "insertion/SecureInputGate.h"
#include "pipeline/AppState.h"
#include "pipeline/TextInserting.h"
#include "support/Executor.h"

namespace murmly {

// Decides how a dictation's text reaches the focused application, in this order:
//   - the text is recorded in AppState::lastFormattedText (main thread), whatever follows;
//   - an empty text inserts nothing and answers false;
//   - under secure input the text goes to the degraded path (left on the clipboard) and the
//     answer is false;
//   - a per-application override runs exactly its strategy, with no fall-back;
//   - with precise insertion on, an allow-listed application gets the Accessibility write, and
//     anything but inserted falls back to the paste;
//   - otherwise the paste.
// The answer is true exactly when the strategy that ran last answered inserted.
//
// Everything after the recording runs on `workers` (the shared worker threads), never on the main
// thread. Keeps no state between calls: switches, allow-list and overrides are read afresh on every
// insertion. Every referenced object must outlive the coordinator and its calls.
class InsertionCoordinator final : public TextInserting {
 public:
  struct Strategies {
    InsertionStrategy& clipboard;          // the default road and the fall-back
    InsertionStrategy& accessibility;      // precise insertion
    InsertionStrategy& unicodeKeystroke;   // reached only through an override
  };

  InsertionCoordinator(AppState& appState, SecureInputGate& secureInputGate,
                       SecureInputDegradedPathHandler& degradedPathHandler, PerAppOverrideStore& overrideStore,
                       InsertionSettings& settings, FrontmostApplicationProviding& frontmostApplicationProvider,
                       Strategies strategies, Executor& workers);

  Task<bool> insert(std::string text) override;

 private:
  Task<bool> insertOffMain(std::string text);
  InsertionStrategy& strategy(InsertionStrategyKind kind) const;

  AppState& appState_;
  SecureInputGate& secureInputGate_;
  SecureInputDegradedPathHandler& degradedPathHandler_;
  PerAppOverrideStore& overrideStore_;
  InsertionSettings& settings_;
  FrontmostApplicationProviding& frontmostApplicationProvider_;
  Strategies strategies_;
  Executor& workers_;
};

}  // namespace murmly
