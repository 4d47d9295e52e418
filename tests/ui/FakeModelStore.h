#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/ModelStoring.h"
#include "support/Task.h"

namespace murmly::testing {

// A speech-model store over an inventory the test sets. Downloads take `downloadTime` of the
// executor's (virtual) time, then fail with `downloadFailure` when it is set; each operation is
// recorded. Nothing is reported through didChange unless the test calls report().
class FakeModelStore final : public ModelStoring {
 public:
  ModelInventory inventoryValue{{}, SpeechModelDescriptor::balanced().id};
  std::int64_t diskUsage = 0;
  Duration downloadTime = std::chrono::seconds(10);
  std::optional<std::string> downloadFailure;
  std::optional<std::string> deletionFailure;
  int refreshes = 0;
  int redownloads = 0;
  std::vector<SpeechModelID> downloadsStarted;
  std::vector<SpeechModelID> deletions;
  std::vector<SpeechModelID> selections;
  // What refresh() finds on disk, when set.
  std::optional<ModelInventory> onDisk;

  void report() {
    if (didChange_) didChange_(snapshot());
  }

  SpeechModelID activeModel() const override { return inventoryValue.activeModel; }
  ModelInventory inventory() const override { return inventoryValue; }
  ModelAvailability availability() const override { return ModelAvailability::of(inventoryValue); }
  const ChangeHandler& didChange() const override { return didChange_; }
  void setDidChange(ChangeHandler handler) override { didChange_ = std::move(handler); }
  void refresh() override {
    ++refreshes;
    if (onDisk) inventoryValue = *onDisk;
  }
  Task<void> redownload() override {
    ++redownloads;
    return wait();
  }
  Task<void> download(SpeechModelID id) override {
    downloadsStarted.push_back(id);
    return wait();
  }
  Task<void> deleteModel(SpeechModelID id) override {
    deletions.push_back(id);
    if (deletionFailure) throw std::runtime_error(*deletionFailure);
    co_return;
  }
  void select(SpeechModelID id) override {
    selections.push_back(id);
    inventoryValue.activeModel = std::move(id);
  }
  std::int64_t diskUsageBytes() const override { return diskUsage; }

 private:
  Task<void> wait() {
    co_await sleepFor(downloadTime);
    if (downloadFailure) throw std::runtime_error(*downloadFailure);
  }
  ChangeHandler didChange_;
};

}  // namespace murmly::testing
