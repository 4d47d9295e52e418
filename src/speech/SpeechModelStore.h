#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "speech/ModelBackend.h"
#include "speech/ModelStoring.h"
#include "speech/SpeechModelSelectionStore.h"
#include "support/Executor.h"

namespace murmly {

// The one owner of the speech-model inventory: finds which catalogue models are on disk,
// downloads them with progress (one download per model; later requests join it), deletes them
// without breaking a sibling that shares their folder, selects and persists the active model,
// and publishes a snapshot whenever the inventory changes (and only then).
//
// Main thread only: construct it with the main executor and use it there. Downloads run in
// tasks on that executor that hold the store weakly; progress from other threads is posted to
// it. Owned by a shared_ptr.
class SpeechModelStore final : public ModelStoring, public std::enable_shared_from_this<SpeechModelStore> {
 public:
  // The folder under which every speech model lies: "Models" in the application-support folder.
  // Computing it creates nothing.
  static std::filesystem::path modelsRoot();

  static std::shared_ptr<SpeechModelStore> create(Executor& mainExecutor, std::shared_ptr<ModelBackend> backend,
                                                  std::vector<SpeechModelDescriptor> catalog,
                                                  SpeechModelSelectionStore selection);

  SpeechModelID activeModel() const override { return inventory_.activeModel; }
  ModelInventory inventory() const override { return inventory_; }
  ModelAvailability availability() const override { return ModelAvailability::of(inventory_); }
  const ChangeHandler& didChange() const override { return didChange_; }
  void setDidChange(ChangeHandler handler) override { didChange_ = std::move(handler); }

  void refresh() override;
  Task<void> redownload() override;
  Task<void> download(SpeechModelID id) override;
  Task<void> deleteModel(SpeechModelID id) override;
  void select(SpeechModelID id) override;
  std::int64_t diskUsageBytes() const override;

  // True while a download of the model runs.
  bool isDownloading(const SpeechModelID& id) const { return inFlight_.count(id) != 0; }

 private:
  struct Download {
    std::shared_ptr<Task<void>> task;
    std::uint64_t generation = 0;
  };

  SpeechModelStore(Executor& mainExecutor, std::shared_ptr<ModelBackend> backend,
                   std::vector<SpeechModelDescriptor> catalog, SpeechModelSelectionStore selection);

  const SpeechModelDescriptor* find(const SpeechModelID& id) const;
  void assign(ModelInventory next);
  void setState(const SpeechModelID& id, ModelInventory::InstallationState state);
  // The refreshed states of every catalogue model but `except` (none: all), into `inventory`.
  void refreshInto(ModelInventory& inventory, const SpeechModelID* except) const;
  Task<void> startDownload(SpeechModelDescriptor model, bool force);
  void recordProgress(double fraction, const SpeechModelID& id, std::uint64_t generation);
  bool isCurrent(const SpeechModelID& id, std::uint64_t generation) const;

  Executor& executor_;
  std::shared_ptr<ModelBackend> backend_;
  std::vector<SpeechModelDescriptor> catalog_;
  SpeechModelSelectionStore selection_;
  ModelInventory inventory_;
  ChangeHandler didChange_;
  std::map<SpeechModelID, Download> inFlight_;
  std::uint64_t nextGeneration_ = 0;
};

}  // namespace murmly
