#pragma once

#include "speech/ModelStoring.h"

namespace murmly {

// A store that does nothing: availability is always absent, operations succeed at once, the
// change handler is kept but never called. The production program does not use it.
class StubModelStore final : public ModelStoring {
 public:
  explicit StubModelStore(ModelInventory inventory = {}) : inventory_(std::move(inventory)) {}

  SpeechModelID activeModel() const override { return inventory_.activeModel; }
  ModelInventory inventory() const override { return inventory_; }
  ModelAvailability availability() const override { return ModelAvailability::absent(); }
  const ChangeHandler& didChange() const override { return didChange_; }
  void setDidChange(ChangeHandler handler) override { didChange_ = std::move(handler); }
  void refresh() override {}
  Task<void> redownload() override { co_return; }
  Task<void> download(SpeechModelID) override { co_return; }
  Task<void> deleteModel(SpeechModelID) override { co_return; }
  void select(SpeechModelID id) override { inventory_.activeModel = std::move(id); }
  std::int64_t diskUsageBytes() const override { return 0; }

 private:
  ModelInventory inventory_;
  ChangeHandler didChange_;
};

}  // namespace murmly
