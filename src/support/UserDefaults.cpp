/*
 * Keeps settings in memory as stored values in front of registered defaults, and writes changes
 * through to a storage. The typed readers each take one copy of the value through lookup() and
 * convert it without holding the lock. Changes from set() and removeObject() meet in commit(),
 * which alters the dictionary, saves a snapshot and then calls the observers, in that order.
 * State, saving and the observer list have separate mutexes, and commit() takes them one after
 * another, never nested, so a slow save or callback does not block readers.
 */
#include "support/UserDefaults.h"

#include "support/Folders.h"
#include "support/JsonFileDefaultsStorage.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace murmly {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Succeeds only when the whole trimmed text is one decimal integer that fits 64 bits: " +42 "
// gives 42, while "4x", "1.5" and "" give none. The plus sign is dropped by hand because
// from_chars does not accept one.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// Casting a double outside the int64 range is undefined behaviour, so NaN and values beyond either
// end are settled before the cast. In range, the cast drops the fraction: -2.7 gives -2.
std::int64_t truncateToInteger(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, just above the largest int64
  // The comparison includes equality because 2^63 itself no longer fits.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Folds only ASCII letters, which is enough for the fixed words compared here and does not depend
// on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 gives "0.1" and 3.0 gives "3". That always fits in 64 bytes, so the result needs no error
// check.
std::string shortestDecimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

// The storage must not be null: it is read here, once. storage_ is declared before stored_, so it
// is already initialised when load() runs.
UserDefaults::UserDefaults(std::unique_ptr<DefaultsStorage> storage)
    : storage_(std::move(storage)), stored_(storage_->load()) {}

UserDefaults& UserDefaults::standard() {
  static UserDefaults* const shared =
      new UserDefaults(std::make_unique<JsonFileDefaultsStorage>(Folders::defaultsFile()));
  return *shared;
}

// Answers by value, so the caller holds no reference into the maps once the lock is released.
DefaultsValue UserDefaults::lookup(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = stored_.find(key); it != stored_.end()) return it->second;
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return {};
}

DefaultsValue UserDefaults::object(const std::string& key) const { return lookup(key); }

bool UserDefaults::boolForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const bool* b = value.boolValue()) return *b;
  if (const auto* i = value.integerValue()) return *i != 0;
  if (const double* d = value.doubleValue()) return *d != 0;
  if (const auto* s = value.stringValue()) {
    const auto text = trimmed(*s);
    if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true")) return true;
    if (auto n = parseInteger(text)) return *n != 0;
  }
  return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const auto* i = value.integerValue()) return *i;
  if (const bool* b = value.boolValue()) return *b ? 1 : 0;
  if (const double* d = value.doubleValue()) return truncateToInteger(*d);
  if (const auto* s = value.stringValue()) {
    // The integer parse goes first to keep large values exact, since a double cannot hold every
    // integer above 2^53. "12.9" stops it at the point, so parseDouble reads 12.9 and the result
    // is 12.
    if (auto n = parseInteger(*s)) return *n;
    if (auto d = parseDouble(*s)) return truncateToInteger(*d);
  }
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const double* d = value.doubleValue()) return *d;
  if (const auto* i = value.integerValue()) return static_cast<double>(*i);
  if (const bool* b = value.boolValue()) return *b ? 1.0 : 0.0;
  if (const auto* s = value.stringValue()) {
    if (auto d = parseDouble(*s)) return *d;
  }
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const auto* s = value.stringValue()) return *s;
  if (const auto* i = value.integerValue()) return std::to_string(*i);
  if (const double* d = value.doubleValue()) return shortestDecimal(*d);
  if (const bool* b = value.boolValue()) return std::string(*b ? "1" : "0");
  return std::nullopt;
}

std::optional<DefaultsValue::Data> UserDefaults::dataForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const auto* d = value.dataValue()) return *d;
  return std::nullopt;
}

std::optional<DefaultsValue::Array> UserDefaults::arrayForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const auto* a = value.arrayValue()) return *a;
  return std::nullopt;
}

std::optional<DefaultsValue::Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  if (const auto* d = value.dictionaryValue()) return *d;
  return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(const std::string& key) const {
  const DefaultsValue value = lookup(key);
  const auto* array = value.arrayValue();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(array->size());
  for (const auto& element : *array) {
    const auto* s = element.stringValue();
    // One element of another kind rejects the whole array; an empty array answers an empty list,
    // not none.
    if (s == nullptr) return std::nullopt;
    strings.push_back(*s);
  }
  return strings;
}

void UserDefaults::set(const std::string& key, DefaultsValue value) {
  if (value.isAbsent()) {
    removeObject(key);
    return;
  }
  commit(key, std::move(value));
}

void UserDefaults::removeObject(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // Removing a key that is not stored causes no save and no callback, even if it has a
    // registered default. The lock ends with this block because commit() takes the same
    // non-recursive mutex.
    if (!stored_.contains(key)) return;
  }
  commit(key, std::nullopt);
}

void UserDefaults::commit(const std::string& key, std::optional<DefaultsValue> value) {
  DefaultsValue::Dictionary snapshot;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (value) {
      stored_[key] = std::move(*value);
    } else {
      stored_.erase(key);
    }
    // Number and snapshot are taken under the same lock as the change, so a higher generation
    // always holds the newer contents.
    generation = ++generation_;
    snapshot = stored_;
  }
  {
    // Readers are not held up by the file write; saves still land in the order of the changes,
    // and a save overtaken by a later one is skipped because the later snapshot contains it.
    std::lock_guard lock(saveMutex_);
    // If changes 1 and 2 reach this point in reverse order, 2 is saved first and 1 then fails the
    // test, so the older snapshot cannot overwrite the newer one.
    if (generation > savedGeneration_) {
      storage_->save(snapshot, key);
      savedGeneration_ = generation;
    }
  }
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard lock(observers_->mutex);
    // Callbacks run from a copy of the list without the lock, so they may subscribe, unsubscribe
    // or change settings themselves.
    observers = observers_->list;
  }
  for (const auto& observer : observers) {
    bool active = false;
    {
      std::lock_guard lock(observers_->mutex);
      // Checked again just before each call, so an observer cancelled earlier in this round is not
      // called from the copied list.
      active = observer->active;
    }
    if (active) observer->callback(key);
  }
}

void UserDefaults::registerDefaults(const DefaultsValue::Dictionary& defaults) {
  std::lock_guard lock(mutex_);
  // A key registered again takes the newer default. Observers are not told.
  for (const auto& [key, value] : defaults) registered_[key] = value;
}

bool UserDefaults::hasStoredValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return stored_.contains(key);
}

Subscription UserDefaults::observe(std::function<void(const std::string& key)> observer) {
  auto entry = std::make_shared<Observer>(Observer{std::move(observer), true});
  {
    std::lock_guard lock(observers_->mutex);
    observers_->list.push_back(entry);
  }
  // The cancelling closure holds only weak references, so it keeps neither the list nor the
  // callback alive and does nothing once the store is gone.
  std::weak_ptr<Observers> weakObservers = observers_;
  std::weak_ptr<Observer> weakEntry = entry;
  return Subscription([weakObservers, weakEntry] {
    auto observers = weakObservers.lock();
    auto e = weakEntry.lock();
    if (!observers || !e) return;
    std::lock_guard lock(observers->mutex);
    e->active = false;
    // The local e still owns the entry here, so the callback is not destroyed until after the
    // lock, declared later, has been released.
    std::erase(observers->list, e);
  });
}

}  // namespace murmly
