/*
 * Keeps an inventory of model states in step with the backend's disk checks and the downloads in
 * flight. Once constructed, the store changes by editing a copy of the inventory and passing it to
 * assign(), which stores it and tells the handler. download() and redownload() join a running task
 * or go through startDownload(), which registers the task under a generation number; progress and
 * outcome are recorded only while that number is still registered. deleteModel() withdraws the
 * registration before it cancels, then lets the inventory's deletion plan decide what may go.
 */
#include "speech/SpeechModelStore.h"

#include <cmath>
#include <set>

#include "speech/models/ModelDeletionError.h"
#include "support/Folders.h"
#include "support/Logger.h"

namespace murmly {
namespace {

using State = ModelInventory::InstallationState;

const Logger& log() { return appLogger("modelstore"); }

}  // namespace

std::filesystem::path SpeechModelStore::modelsRoot() { return Folders::applicationSupport() / "Models"; }

std::shared_ptr<SpeechModelStore> SpeechModelStore::create(Executor& mainExecutor, std::shared_ptr<ModelBackend> backend,
                                                           std::vector<SpeechModelDescriptor> catalog,
                                                           SpeechModelSelectionStore selection) {
  return std::shared_ptr<SpeechModelStore>(
      new SpeechModelStore(mainExecutor, std::move(backend), std::move(catalog), std::move(selection)));
}

SpeechModelStore::SpeechModelStore(Executor& mainExecutor, std::shared_ptr<ModelBackend> backend,
                                   std::vector<SpeechModelDescriptor> catalog, SpeechModelSelectionStore selection)
    : executor_(mainExecutor), backend_(std::move(backend)), catalog_(std::move(catalog)), selection_(std::move(selection)) {
  // Set directly, since no handler can be attached yet. No state is recorded here, so models read
  // as absent until refresh() or another operation fills them in.
  inventory_.activeModel = selection_.resolveActiveModel(catalog_);
}

const SpeechModelDescriptor* SpeechModelStore::find(const SpeechModelID& id) const {
  for (const auto& model : catalog_) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

// The new inventory is stored before the handler runs, so a handler that reads the store sees the
// same state as its snapshot. An equal inventory ends here: reporting a fraction of 0.5 twice in a
// row publishes it once.
void SpeechModelStore::assign(ModelInventory next) {
  if (next == inventory_) return;
  inventory_ = std::move(next);
  if (didChange_) {
    // A copy: the handler may replace itself while it runs.
    auto handler = didChange_;
    handler(ModelStoreSnapshot::of(inventory_));
  }
}

void SpeechModelStore::setState(const SpeechModelID& id, State state) {
  auto next = inventory_;
  next.states.insert_or_assign(id, std::move(state));
  assign(std::move(next));
}

void SpeechModelStore::refreshInto(ModelInventory& inventory, const SpeechModelID* except) const {
  for (const auto& model : catalog_) {
    if (except && model.id == *except) continue;
    const auto current = inventory.state(model.id);
    // A running download owns its state. Replacing it with the result of a disk check would make
    // recordProgress() drop the fractions that follow.
    if (current.kind() == State::Kind::downloading) continue;
    // Files on disk win over an earlier failure. Without them a failed model keeps its message,
    // while an installed one whose files have gone becomes absent.
    State next = backend_->isInstalled(model) ? State::installed()
                 : current.kind() == State::Kind::failed ? current
                                                          : State::absent();
    inventory.states.insert_or_assign(model.id, std::move(next));
  }
}

void SpeechModelStore::refresh() {
  auto next = inventory_;
  refreshInto(next, nullptr);
  assign(std::move(next));
}

// An entry for the id is not enough. If download 1 is deleted and the model is requested again as
// download 2, a late report carrying 1 finds an entry but must not touch it.
bool SpeechModelStore::isCurrent(const SpeechModelID& id, std::uint64_t generation) const {
  const auto entry = inFlight_.find(id);
  return entry != inFlight_.end() && entry->second.generation == generation;
}

Task<void> SpeechModelStore::download(SpeechModelID id) {
  if (const auto entry = inFlight_.find(id); entry != inFlight_.end()) {
    // The copied pointer keeps the task alive while this caller waits, because the map entry may
    // be erased in the meantime. A failure of the task reaches the joining caller as well.
    auto running = entry->second.task;
    co_await *running;
    co_return;
  }
  const auto* model = find(id);
  if (!model) {
    log().error("Download requested for an unknown model id %{public}s", id.rawValue);
    co_return;
  }
  if (backend_->isInstalled(*model)) {
    setState(id, State::installed());
    co_return;
  }
  co_await startDownload(*model, false);
}

Task<void> SpeechModelStore::redownload() {
  const auto* model = find(inventory_.activeModel);
  if (!model) co_return;
  if (const auto entry = inFlight_.find(model->id); entry != inFlight_.end()) {
    log().info("Re-download requested while a download is already running; joining it");
    auto running = entry->second.task;
    co_await *running;
    co_return;
  }
  // Unlike download(), no check for installed files comes first; `force` passes the request on to
  // the backend even when they are present.
  co_await startDownload(*model, true);
}

// The descriptor is taken by value, so the coroutine holds its own copy across the wait.
Task<void> SpeechModelStore::startDownload(SpeechModelDescriptor model, bool force) {
  const SpeechModelID id = model.id;
  setState(id, State::downloading(0));
  // One counter serves all models and is never reset, so a later download of the same model gets a
  // different number.
  const std::uint64_t generation = ++nextGeneration_;
  std::weak_ptr<SpeechModelStore> weak = weak_from_this();
  auto body = [weak, model, force, generation]() -> Task<void> {
    auto store = weak.lock();
    if (!store) co_return;
    // This copy keeps the backend alive after the store is released below. The executor is held by
    // reference and must outlive the download.
    auto backend = store->backend_;
    auto& executor = store->executor_;
    store.reset();  // the download must not keep the store alive
    auto progress = [weak, &executor, id = model.id, generation](double fraction) {
      executor.post([weak, id, generation, fraction] {
        if (auto self = weak.lock()) self->recordProgress(fraction, id, generation);
      });
    };
    co_await backend->download(model, force, progress);
  };
  auto task = std::make_shared<Task<void>>(launch(executor_, body));
  inFlight_[id] = Download{task, generation};

  // The exception is kept until the end, so that success, cancellation and failure share the same
  // bookkeeping before the callers see the error.
  std::exception_ptr failure;
  try {
    co_await *task;
  } catch (...) {
    failure = std::current_exception();
  }

  // A download that delete() cancelled, or that a newer one replaced, leaves the entry and the
  // state to whoever replaced it; its outcome still reaches its callers.
  if (isCurrent(id, generation)) {
    // Erased before the result is published, so a handler that reacts to the new state finds
    // isDownloading() false and can start another download.
    inFlight_.erase(id);
    // The disk decides alongside the outcome: a cancelled re-download whose old files survive
    // returns to installed, and a success without files becomes a failure.
    const bool present = backend_->isInstalled(model);
    State state = State::absent();
    if (!failure) {
      state = present ? State::installed() : State::failed("Download finished but the model files are missing");
    } else if (isCancellation(failure)) {
      log().info("Download of %{public}s was cancelled", model.displayName);
      state = present ? State::installed() : State::absent();
    } else {
      const auto description = localizedDescription(failure);
      log().error("Download of %{public}s failed: %{public}s", model.displayName, description);
      state = State::failed(description);
    }
    // A forced re-download removes the shared folder, so the siblings' states are checked too.
    auto next = inventory_;
    next.states.insert_or_assign(id, std::move(state));
    // `id` is left out because, with its files present, the refresh would replace a failure just
    // recorded with installed and lose the message.
    refreshInto(next, &id);
    assign(std::move(next));
  }
  if (failure) std::rethrow_exception(failure);
}

void SpeechModelStore::recordProgress(double fraction, const SpeechModelID& id, std::uint64_t generation) {
  if (!isCurrent(id, generation)) return;
  if (inventory_.state(id).kind() != State::Kind::downloading) return;
  // NaN compares false with everything, so it is caught before the clamp.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  setState(id, State::downloading(clamped));
}

Task<void> SpeechModelStore::deleteModel(SpeechModelID id) {
  const std::string name = SpeechModelDescriptor::displayNameFor(id, catalog_);
  bool cancelledDownload = false;
  if (const auto entry = inFlight_.find(id); entry != inFlight_.end()) {
    auto running = entry->second.task;
    // Erasing before cancelling makes isCurrent() false for the waiting startDownload(), which
    // then leaves the state alone. `running` still holds the task.
    inFlight_.erase(entry);
    log().info("Cancelling the in-flight download of %{public}s before deleting it", name);
    running->cancel();
    // startDownload() no longer clears the downloading state, and refresh() skips models in that
    // state, so it has to be reset here.
    setState(id, State::absent());
    cancelledDownload = true;
    // The download stops writing before anything is removed.
    try {
      // How the cancelled task ends does not matter to the deletion; startDownload() passes that
      // outcome to its own callers.
      co_await *running;
    } catch (...) {
    }
  }
  refresh();
  auto plan = inventory_.deletionPlan(id, catalog_);
  // A download of the model started while this deletion waited belongs to the newer request:
  // its files stay.
  if (cancelledDownload && plan.kind() == ModelDeletionPlan::Kind::notInstalled && find(id) && !inFlight_.count(id)) {
    // The partial files of the cancelled download fail the presence check; they are removed as
    // an installed model's files would be, sparing what a sibling needs.
    auto asInstalled = inventory_;
    asInstalled.states.insert_or_assign(id, State::installed());
    plan = asInstalled.deletionPlan(id, catalog_);
  }
  switch (plan.kind()) {
    case ModelDeletionPlan::Kind::refusedActive: throw ModelDeletionError::activeModel(name);
    case ModelDeletionPlan::Kind::notInstalled: throw ModelDeletionError::notInstalled(name);
    case ModelDeletionPlan::Kind::remove: break;
  }
  const auto* model = find(id);
  if (!model) throw ModelDeletionError::notInstalled(name);
  // The second argument is true when a sibling still needs the shared files, as when Compact is
  // deleted while Balanced is installed.
  backend_->deleteModel(*model, !plan.removesDirectory());
  refresh();
  log().info("Deleted %{public}s%{public}s", name,
             std::string(plan.removesDirectory() ? " and its directory" : " (kept the shared artifacts a sibling needs)"));
}

void SpeechModelStore::select(SpeechModelID id) {
  if (!find(id)) {
    log().error("Ignoring a selection of the unknown model id %{public}s", id.rawValue);
    return;
  }
  if (id == inventory_.activeModel) return;
  // Stored before the change is published, so the saved choice is already up to date when the
  // handler runs. The model need not be installed.
  selection_.persist(id);
  auto next = inventory_;
  next.activeModel = std::move(id);
  assign(std::move(next));
}

std::int64_t SpeechModelStore::diskUsageBytes() const {
  std::set<std::string> seen;
  std::int64_t total = 0;
  for (const auto& model : catalog_) {
    // Models that share a folder are measured once, through the first catalogue entry naming it. A
    // size the backend cannot give counts as 0.
    if (!seen.insert(model.storage.repoFolder).second) continue;
    total += backend_->bytesOnDisk(model).value_or(0);
  }
  return total;
}

}  // namespace murmly
