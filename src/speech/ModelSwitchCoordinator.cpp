/*
 * Decides whether a picked model is ignored, deferred, downloaded first or applied at once. New
 * picks, finished downloads and the return to idle all pass through decide, which reads the store
 * and the processing state afresh each time. Applying selects the model in the store, then
 * activates it on another executor; the outcome is posted back to the application state's
 * executor, where an epoch comparison drops results of older switches. Running tasks hold the
 * coordinator weakly, so they do not keep it alive while they wait.
 */
#include "speech/ModelSwitchCoordinator.h"

#include "support/Logger.h"

namespace murmly {
namespace {

const Logger& log() { return appLogger("modelstore"); }

std::string displayName(const SpeechModelID& id) {
  return SpeechModelDescriptor::displayNameFor(id, SpeechModelDescriptor::catalog());
}

bool isIdleOrError(const AppState::Phase& phase) {
  return phase.kind() == AppState::Phase::Kind::idle || phase.kind() == AppState::Phase::Kind::error;
}

}  // namespace

std::shared_ptr<ModelSwitchCoordinator> ModelSwitchCoordinator::create(AppState& appState,
                                                                       std::shared_ptr<ModelStoring> store,
                                                                       std::shared_ptr<Transcribing> transcriber,
                                                                       std::function<bool()> isProcessing,
                                                                       Executor& activationExecutor) {
  return std::shared_ptr<ModelSwitchCoordinator>(new ModelSwitchCoordinator(
      appState, std::move(store), std::move(transcriber), std::move(isProcessing), activationExecutor));
}

ModelSwitchCoordinator::ModelSwitchCoordinator(AppState& appState, std::shared_ptr<ModelStoring> store,
                                               std::shared_ptr<Transcribing> transcriber,
                                               std::function<bool()> isProcessing, Executor& activationExecutor)
    : appState_(appState),
      store_(std::move(store)),
      transcriber_(std::move(transcriber)),
      isProcessing_(std::move(isProcessing)),
      activationExecutor_(activationExecutor) {}

void ModelSwitchCoordinator::requestSwitch(const SpeechModelID& id) {
  // An unknown id does not replace the latest request, so a download already running for an
  // earlier pick may still end in a switch.
  if (SpeechModelDescriptor::descriptor(id)) latestRequest_ = id;
  decide(id, appState_.phase());
}

void ModelSwitchCoordinator::decide(const SpeechModelID& id, const AppState::Phase& phase) {
  const auto descriptor = SpeechModelDescriptor::descriptor(id);
  if (!descriptor) {
    log().error("Ignoring a switch to the unknown model %{public}s", id.rawValue);
    return;
  }
  const auto state = store_->inventory().state(id);
  // An empty callback counts as no processing work.
  const bool processing = isProcessing_ && isProcessing_();
  // Picking the active model again cancels a deferred switch: with A active and B waiting, a pick
  // of A drops B.
  if (id == store_->activeModel()) {
    pending_.reset();
    return;
  }
  if (state.kind() == ModelInventory::InstallationState::Kind::installed) {
    if (!processing && isIdleOrError(phase)) {
      pending_.reset();
      apply(id);
    } else {
      pending_ = id;
      log().info("Switch to %{public}s deferred until the dictation ends", descriptor->displayName);
    }
    return;
  }
  downloadThenSwitch(id);
}

void ModelSwitchCoordinator::downloadThenSwitch(const SpeechModelID& id) {
  // A second pick starts no second download. After picks of A, B and A again, the first download
  // of A goes on, and its end switches to A because that is the latest request.
  if (downloadTasks_.count(id)) return;
  std::weak_ptr<ModelSwitchCoordinator> weak = weak_from_this();
  auto body = [weak, id]() -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    // Keeps the store alive for the wait but lets go of the coordinator, which may be destroyed
    // meanwhile; the second lock below finds out.
    auto store = self->store_;
    self.reset();
    bool succeeded = true;
    try {
      co_await store->download(id);
    } catch (...) {
      succeeded = false;  // the store has logged it and recorded it in the model's state
    }
    self = weak.lock();
    if (!self) co_return;
    // Runs after success and failure alike, since a leftover entry would block any later download
    // of this model.
    self->downloadTasks_.erase(id);
    if (!succeeded) co_return;
    const bool installed =
        self->store_->inventory().state(id).kind() == ModelInventory::InstallationState::Kind::installed;
    // A newer pick of another model wins over this download's end.
    if (installed && self->latestRequest_ == id) self->decide(id, self->appState_.phase());
  };
  downloadTasks_[id] = std::make_shared<Task<void>>(launch(appState_.executor(), body));
}

void ModelSwitchCoordinator::apply(const SpeechModelID& id) {
  const auto descriptor = SpeechModelDescriptor::descriptor(id);
  if (!descriptor) return;
  // Marks older activations as superseded. If switch 4 still loads when switch 5 is applied, the
  // result of 4 is dropped and isSwitching_ stays true until 5 reports.
  const std::uint64_t epoch = ++epoch_;
  isSwitching_ = true;
  store_->select(id);
  appState_.asrReadiness = ASRReadiness::preparing();
  std::weak_ptr<ModelSwitchCoordinator> weak = weak_from_this();
  Executor& main = appState_.executor();
  // Owns the transcriber and a copy of the descriptor, so loading can finish after the coordinator
  // is gone. The main executor is only referenced and must outlive the activation.
  auto activation = [transcriber = transcriber_, model = *descriptor, weak, epoch, &main]() -> Task<void> {
    ASRReadiness readiness = ASRReadiness::ready();
    try {
      co_await transcriber->activate(model);
    } catch (...) {
      const auto description = localizedDescription(std::current_exception());
      log().error("Switching to %{public}s failed: %{public}s", model.displayName, description);
      readiness = ASRReadiness::failed(description);
    }
    main.post([weak, epoch, readiness] {
      if (auto self = weak.lock()) self->finishActivation(epoch, readiness);
    });
  };
  static_cast<void>(launch(activationExecutor_, activation));  // runs to its end; only its result may be dropped
}

void ModelSwitchCoordinator::finishActivation(std::uint64_t epoch, ASRReadiness readiness) {
  if (epoch != epoch_) {
    log().info("A superseded model switch finished; dropping its result");
    return;
  }
  isSwitching_ = false;
  appState_.asrReadiness = std::move(readiness);
}

void ModelSwitchCoordinator::phaseDidChange(const AppState::Phase& phase) {
  // An error phase does not release a deferred switch, although decide would apply a fresh pick
  // during one.
  if (phase.kind() != AppState::Phase::Kind::idle || !pending_) return;
  if (isProcessing_ && isProcessing_()) return;
  const SpeechModelID id = *pending_;
  // Cleared before deciding, because decide may defer the switch again, and a later reset would
  // lose that.
  pending_.reset();
  log().info("Applying the deferred switch to %{public}s", displayName(id));
  decide(id, phase);
}

}  // namespace murmly
