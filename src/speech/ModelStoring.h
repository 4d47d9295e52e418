#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "speech/models/ModelAvailability.h"
#include "speech/models/ModelInventory.h"
#include "speech/models/ModelStoreSnapshot.h"
#include "speech/models/SpeechModelDescriptor.h"
#include "support/Task.h"

namespace murmly {

// The speech-model store as its callers see it. Main thread only; the asynchronous operations
// suspend there while they wait.
class ModelStoring {
 public:
  using ChangeHandler = std::function<void(const ModelStoreSnapshot&)>;

  virtual ~ModelStoring() = default;

  virtual SpeechModelID activeModel() const = 0;
  virtual ModelInventory inventory() const = 0;
  virtual ModelAvailability availability() const = 0;

  // Called after each change of the inventory (none: no one is told).
  virtual const ChangeHandler& didChange() const = 0;
  virtual void setDidChange(ChangeHandler handler) = 0;

  // Re-examines the disk.
  virtual void refresh() = 0;
  // Downloads the active model again, removing its old files first.
  virtual Task<void> redownload() = 0;
  // Downloads one model; joins a download of it that already runs.
  virtual Task<void> download(SpeechModelID id) = 0;
  // Deletes one model's files; fails with ModelDeletionError when that is refused. A running
  // download of the model is cancelled first, and the deletion waits until it has stopped.
  virtual Task<void> deleteModel(SpeechModelID id) = 0;
  // Makes a model the active one.
  virtual void select(SpeechModelID id) = 0;
  // Bytes the catalogue models take on disk, each folder counted once.
  virtual std::int64_t diskUsageBytes() const = 0;

  // The active model's display name in the built-in catalogue, else its raw id.
  std::string activeModelName() const {
    return SpeechModelDescriptor::displayNameFor(activeModel(), SpeechModelDescriptor::catalog());
  }
  ModelStoreSnapshot snapshot() const {
    auto active = activeModel();
    auto available = availability();
    return {std::move(active), std::move(available), inventory()};
  }
  std::optional<SpeechModelDescriptor> activeDescriptor() const {
    return SpeechModelDescriptor::descriptor(activeModel());
  }
};

}  // namespace murmly
