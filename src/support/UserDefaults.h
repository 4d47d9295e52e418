#pragma once

#include "support/DefaultsStorage.h"
#include "support/DefaultsValue.h"
#include "support/Published.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murmly {

// The one settings store, in the terms of the platform's user defaults: a dictionary of stored
// values over a storage, in front of a dictionary of registered defaults.
//
// Reading a key answers the stored value, else the registered default, else absent. The typed
// readers convert as the platform does where the conversion is plain:
// - boolForKey: a Bool as is; a number answers number != 0; a string answers true for "YES",
//   "true" (any case) or an integer text other than 0; anything else, and absent, false.
// - integerForKey: an integer as is; a Bool 0 or 1; a double truncated toward zero (clamped to
//   the 64-bit range, NaN 0); a string holding a decimal number is parsed (a fraction
//   truncated); anything else 0.
// - doubleForKey: a number as is; a Bool 0 or 1; a string holding a number parsed; else 0.
// - stringForKey: a string as is; an integer or double in decimal ("42", "1.5"); a Bool "1" or
//   "0"; anything else none.
// - dataForKey, arrayForKey, dictionaryForKey: only a value of that kind; stringArrayForKey only
//   an array whose elements are all strings.
// object() answers the exact value for callers that must know its kind.
//
// Thread-safe. Each change is saved to the storage before set() returns; observers are called
// after the change (and its save), outside the store's lock, on the thread that made it.
class UserDefaults {
 public:
  explicit UserDefaults(std::unique_ptr<DefaultsStorage> storage);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process-wide store over Folders::defaultsFile(), created on first use and never
  // destroyed.
  static UserDefaults& standard();

  DefaultsValue object(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<DefaultsValue::Data> dataForKey(const std::string& key) const;
  std::optional<DefaultsValue::Array> arrayForKey(const std::string& key) const;
  std::optional<DefaultsValue::Dictionary> dictionaryForKey(const std::string& key) const;
  std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;

  // Stores a value; an absent value removes the key. DefaultsValue's constructors make the
  // convenience forms: set(key, true) stores a Bool, set(key, 3) an integer, set(key, 0.5) a
  // double, set(key, "text") a string (never a Bool).
  void set(const std::string& key, DefaultsValue value);
  void removeObject(const std::string& key);

  // Merges these defaults into the registered ones; they are never saved.
  void registerDefaults(const DefaultsValue::Dictionary& defaults);

  // True when the key has a stored value (a registered default does not count).
  bool hasStoredValue(const std::string& key) const;

  // Calls `observer` with the key after every set() or removeObject() that reached the storage.
  [[nodiscard]] Subscription observe(std::function<void(const std::string& key)> observer);

 private:
  struct Observer {
    std::function<void(const std::string&)> callback;
    bool active = true;  // guarded by Observers::mutex
  };
  struct Observers {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> list;
  };

  DefaultsValue lookup(const std::string& key) const;
  void commit(const std::string& key, std::optional<DefaultsValue> value);

  std::unique_ptr<DefaultsStorage> storage_;
  mutable std::mutex mutex_;  // guards stored_, registered_, generation_
  DefaultsValue::Dictionary stored_;
  DefaultsValue::Dictionary registered_;
  std::uint64_t generation_ = 0;
  std::mutex saveMutex_;  // serialises saves; guards savedGeneration_
  std::uint64_t savedGeneration_ = 0;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace murmly
