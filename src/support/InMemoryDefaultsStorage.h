#pragma once

#include "support/DefaultsStorage.h"

#include <string>

namespace murmly {

// Keeps the values in memory only; for tests. `saveCount()` tells how often UserDefaults saved.
// Read values() and saveCount() only while no change is being made on another thread.
class InMemoryDefaultsStorage final : public DefaultsStorage {
 public:
  explicit InMemoryDefaultsStorage(DefaultsValue::Dictionary initial = {}) : values_(std::move(initial)) {}
  DefaultsValue::Dictionary load() override { return values_; }
  void save(const DefaultsValue::Dictionary& values, const std::string&) override {
    values_ = values;
    ++saveCount_;
  }
  const DefaultsValue::Dictionary& values() const { return values_; }
  int saveCount() const { return saveCount_; }

 private:
  DefaultsValue::Dictionary values_;
  int saveCount_ = 0;
};

}  // namespace murmly
