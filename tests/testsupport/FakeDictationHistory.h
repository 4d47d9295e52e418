#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/DictationHistoryRecording.h"

namespace murmly::testing {

// A history in memory that records what it was told. While disabled, record() answers none.
class FakeDictationHistory final : public DictationHistoryRecording {
 public:
  struct Entry {
    Uuid id;
    std::string text;
    std::optional<bool> inserted;
  };

  bool enabled = true;
  std::vector<Entry> entries;
  std::vector<std::pair<Uuid, bool>> marks;

  std::optional<Uuid> record(const std::string& text) override {
    if (!enabled) return std::nullopt;
    entries.push_back(Entry{Uuid::random(), text, std::nullopt});
    return entries.back().id;
  }
  void markInserted(const Uuid& id, bool inserted) override {
    marks.emplace_back(id, inserted);
    for (Entry& entry : entries) {
      if (entry.id == id) entry.inserted = inserted;
    }
  }
};

}  // namespace murmly::testing
