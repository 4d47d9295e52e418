/*
 * Gives tests one in-memory pasteboard that code reads and writes through two interfaces while the
 * test plays the other program on the same object. All state sits behind one mutex. Changes from
 * either side replace the whole item list and raise the same counter, so a caller that kept the
 * count from its own write can later tell whether the contents were replaced since. Refused writes
 * return before touching contents, counter or tallies.
 */
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "insertion/PasteboardReading.h"
#include "insertion/PasteboardWriting.h"

namespace murmly::testing {

inline PasteboardData bytesOf(const std::string& text) { return PasteboardData(text.begin(), text.end()); }

// An in-memory pasteboard: items with typed data and a change count that grows with every
// change, as the system's does. Thread-safe.
class FakePasteboard final : public PasteboardReading, public PasteboardWriting {
 public:
  // --- What the test does ----------------------------------------------------------------------

  // Another program (or the user) replaces the contents.
  void setItems(std::vector<PasteboardItemSnapshot> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
    ++changeCount_;
  }
  // Goes through setItems, so it works even while failWrites is on and does not count as a write.
  void copyText(const std::string& text) { setItems({PasteboardItemSnapshot{{{PasteboardType(kPlainTextPasteboardType), bytesOf(text)}}}}); }

  std::vector<PasteboardItemSnapshot> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // The plain text of the first item, if any.
  std::optional<std::string> plainText() { return string(PasteboardType(kPlainTextPasteboardType)); }

  // Types whose data cannot be read: left out of snapshots.
  void setUnreadableTypes(std::set<PasteboardType> types) {
    std::lock_guard lock(mutex_);
    unreadable_ = std::move(types);
  }
  // Every later write and restore is refused.
  void failWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
  }
  int writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int restoreCount() const {
    std::lock_guard lock(mutex_);
    return restores_;
  }

  // --- PasteboardReading / PasteboardWriting ----------------------------------------------------

  PasteboardSnapshot snapshot() override {
    std::lock_guard lock(mutex_);
    PasteboardSnapshot result;
    // An item whose types are all unreadable still appears, with empty typedData, so the item
    // count and order match the pasteboard.
    for (const auto& item : items_) {
      PasteboardItemSnapshot readable;
      for (const auto& [type, data] : item.typedData) {
        if (unreadable_.count(type) == 0) readable.typedData[type] = data;
      }
      result.items.push_back(std::move(readable));
    }
    // Read under the same lock as the items, so the count belongs to exactly these contents.
    result.changeCount = changeCount_;
    return result;
  }
  std::int64_t changeCount() override {
    std::lock_guard lock(mutex_);
    return changeCount_;
  }
  // Looks only at the first item and ignores unreadable_, so a type left out of snapshot() can
  // still be read here.
  std::optional<std::string> string(const PasteboardType& type) override {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto found = items_.front().typedData.find(type);
    if (found == items_.front().typedData.end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
  }
  std::optional<std::int64_t> restore(const std::vector<PasteboardItemSnapshot>& items) override {
    std::lock_guard lock(mutex_);
    if (failWrites_) return std::nullopt;
    ++restores_;
    items_ = items;
    // From the starting count of 1, a first restore returns 2, which changeCount() then reports
    // until the next change.
    return ++changeCount_;
  }
  std::optional<std::int64_t> write(const std::string& text,
                                    const std::map<PasteboardType, std::string>& extraTypes) override {
    std::lock_guard lock(mutex_);
    if (failWrites_) return std::nullopt;
    ++writes_;
    PasteboardItemSnapshot item;
    item.typedData[PasteboardType(kPlainTextPasteboardType)] = bytesOf(text);
    // Extra types go in after the plain text, so an entry for the plain text type would replace
    // it.
    for (const auto& [type, value] : extraTypes) item.typedData[type] = bytesOf(value);
    items_ = {std::move(item)};
    return ++changeCount_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PasteboardItemSnapshot> items_;
  std::int64_t changeCount_ = 1;
  std::set<PasteboardType> unreadable_;
  bool failWrites_ = false;
  int writes_ = 0;
  int restores_ = 0;
};

}  // namespace murmly::testing
