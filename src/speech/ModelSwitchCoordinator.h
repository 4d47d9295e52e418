#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "pipeline/AppState.h"
#include "pipeline/Transcribing.h"
#include "speech/ModelStoring.h"
#include "support/Executor.h"

namespace murmly {

// Makes the model the user picked the active one without disturbing a dictation: a model that
// is not installed is downloaded first; while a dictation runs the switch waits for the phase
// to return to idle with no processing work held; otherwise the store selects the model and
// the transcriber loads it in the background, the readiness showing preparing, then ready or
// failed. Only the most recently requested model is ever switched to, and only the most
// recently applied switch reports its result (the switch epoch).
//
// Main thread only (`mainExecutor`); the activation runs on `activationExecutor` (the shared
// workers in production) and reports back to the main executor. Owned by a shared_ptr.
class ModelSwitchCoordinator final : public std::enable_shared_from_this<ModelSwitchCoordinator> {
 public:
  static std::shared_ptr<ModelSwitchCoordinator> create(AppState& appState, std::shared_ptr<ModelStoring> store,
                                                        std::shared_ptr<Transcribing> transcriber,
                                                        std::function<bool()> isProcessing,
                                                        Executor& activationExecutor);

  // The user picked `id` (the status menu), main thread.
  void requestSwitch(const SpeechModelID& id);
  // Every phase value the application state publishes, as it is delivered (before AppState
  // stores it): the decision uses `phase`, not AppState's stored one.
  void phaseDidChange(const AppState::Phase& phase);

  const std::optional<SpeechModelID>& pending() const { return pending_; }
  bool isSwitching() const { return isSwitching_; }
  std::uint64_t epoch() const { return epoch_; }
  bool isDownloadingFor(const SpeechModelID& id) const { return downloadTasks_.count(id) != 0; }

 private:
  ModelSwitchCoordinator(AppState& appState, std::shared_ptr<ModelStoring> store,
                         std::shared_ptr<Transcribing> transcriber, std::function<bool()> isProcessing,
                         Executor& activationExecutor);

  void decide(const SpeechModelID& id, const AppState::Phase& phase);
  void downloadThenSwitch(const SpeechModelID& id);
  void apply(const SpeechModelID& id);
  void finishActivation(std::uint64_t epoch, ASRReadiness readiness);

  AppState& appState_;
  std::shared_ptr<ModelStoring> store_;
  std::shared_ptr<Transcribing> transcriber_;
  std::function<bool()> isProcessing_;
  Executor& activationExecutor_;
  std::uint64_t epoch_ = 0;
  std::optional<SpeechModelID> pending_;
  // The model of the user's most recent request; a download that ends for another model does
  // not switch.
  std::optional<SpeechModelID> latestRequest_;
  bool isSwitching_ = false;
  std::map<SpeechModelID, std::shared_ptr<Task<void>>> downloadTasks_;
};

}  // namespace murmly
