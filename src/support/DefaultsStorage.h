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

}  // namespace murmly
