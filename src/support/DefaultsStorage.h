#pragma once

#include "support/DefaultsValue.h"

#include <string>

namespace murmly {

// Where UserDefaults keeps its stored values. UserDefaults calls load() once, when it is built,
// and save() after every change, one call at a time and in the order of the changes.
class DefaultsStorage {
 public:
  virtual ~DefaultsStorage() = default;
  virtual DefaultsValue::Dictionary load() = 0;
  // `values` is everything stored now; `changedKey` is the key whose change caused the save.
  // Must not throw: a storage reports its own failures.
  virtual void save(const DefaultsValue::Dictionary& values, const std::string& changedKey) = 0;
};

// Keeps the values in memory only; for tests. `saveCount()` tells how often UserDefaults saved.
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
