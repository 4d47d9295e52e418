#pragma once

#include "support/Error.h"
#include "support/Uuid.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// One saved dictation.
struct DictationHistoryEntry {
  // Made at random when the entry is recorded; the entry's identity.
  Uuid id;
  // When the dictation was recorded. Kept to the microsecond, which survives the history file's
  // floating-point seconds exactly.
  std::chrono::system_clock::time_point date;
  // The final text exactly as it was handed to the history.
  std::string text;
  // None until the insertion outcome is known.
  std::optional<bool> inserted;

  bool operator==(const DictationHistoryEntry&) const = default;
};

// Why a history file could not be decoded, naming the element and the key.
class DictationHistoryDecodingError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.DictationHistoryDecodingError"; }
};

// The history file's form: a compact JSON array of objects with "id" (the upper-case UUID),
// "date" (seconds since 2001-01-01 00:00:00 UTC, with fraction), "text" and, only once the
// outcome is known, "inserted".
std::string encodeDictationHistory(const std::vector<DictationHistoryEntry>& entries);

// Reads that form: ids in either case, "inserted" null or missing as unknown, unknown keys
// ignored. Throws DictationHistoryDecodingError when the top level is not an array or any element
// lacks "id", "date" or "text" or holds a value of the wrong type: the whole file is then
// unreadable.
std::vector<DictationHistoryEntry> decodeDictationHistory(std::string_view json);

// The date coding of the history file: seconds since 2001-01-01 00:00:00 UTC. Decoding rounds to
// the nearest microsecond.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point date);
std::chrono::system_clock::time_point dateFromSecondsSinceReferenceDate(double seconds);

}  // namespace murmly
