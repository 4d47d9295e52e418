#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/statusitem/StatusItem.h"
#include "speech/ModelStoring.h"
#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// The speech-model part of the status menu: one line with the active model's status and its
// submenu, which lists the offered models (the catalogue's measured ones) with their coverage,
// size and install state, offers download, re-download, use and delete, and shows the disk space
// the models take. It shows the store's state only: operations report back through the store's
// next snapshot, never directly.
//
// Main thread only (`main`); made through create() so that its model tasks can hold it weakly.
// The store and the menu item must outlive it.
class SpeechModelMenu final : public std::enable_shared_from_this<SpeechModelMenu> {
 public:
  static std::shared_ptr<SpeechModelMenu> create(Executor& main, ModelStoring& store, StatusMenuItem& line);
  SpeechModelMenu(const SpeechModelMenu&) = delete;
  SpeechModelMenu& operator=(const SpeechModelMenu&) = delete;

  // Asks the model-switch coordinator to make a model the active one; none: "Use …" does nothing.
  std::function<void(const SpeechModelID&)> switchModel;

  // Sets the line's title and rebuilds the submenu from `snapshot`.
  void show(const ModelStoreSnapshot& snapshot);

  // The menu's actions. A download or re-download runs as the model's one task: a second request
  // while it runs is ignored. Failures are not shown here; the store records them.
  void downloadModel(const SpeechModelID& id);
  void redownloadActiveModel();
  void deleteModel(const SpeechModelID& id);
  void useModel(const SpeechModelID& id);

  bool hasTaskFor(const SpeechModelID& id) const { return modelTasks_.count(id) != 0; }

 private:
  SpeechModelMenu(Executor& main, ModelStoring& store, StatusMenuItem& line);
  using Operation = std::function<Task<void>(ModelStoring&)>;
  void startModelTask(const SpeechModelID& id, Operation operation);
  // What deleting the model frees on the store's current inventory: the catalogue sizes of the
  // files its deletion plan removes.
  std::int64_t bytesFreedByDeleting(const SpeechModelDescriptor& descriptor) const;

  Executor& main_;
  ModelStoring& store_;
  StatusMenuItem& line_;
  std::map<SpeechModelID, Task<void>> modelTasks_;
};

}  // namespace murmly
