#pragma once

#include <optional>
#include <string>

#include "support/Uuid.h"

namespace murmly {

// How the session coordinator writes the dictation history. Implemented by objects and called
// on the main thread only; both calls are synchronous.
class DictationHistoryRecording {
 public:
  virtual ~DictationHistoryRecording() = default;

  // Stores `text` as a new entry whose insertion outcome is not known yet and answers the new
  // entry's id, or none when the history is switched off or the text is blank.
  virtual std::optional<Uuid> record(const std::string& text) = 0;

  // Records the insertion outcome on the entry with `id`; does nothing when no entry has it.
  virtual void markInserted(const Uuid& id, bool inserted) = 0;
};

}  // namespace murmly
