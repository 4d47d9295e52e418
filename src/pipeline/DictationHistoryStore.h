#pragma once

#include "pipeline/DictationHistoryEntry.h"
#include "pipeline/DictationHistoryRecording.h"
#include "support/Published.h"
#include "support/UserDefaults.h"
#include "support/Uuid.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmly {

// The dictation history: every recorded dictation, newest first, at most 1000 after each
// recording, mirrored into one JSON file (see encodeDictationHistory) that is rewritten
// atomically on every change.
//
// Main thread only; no lock. File work happens synchronously on the calling thread. No failure
// reaches the caller; failures are logged under "history".
//
// Two safeguards beyond plain mirroring:
// - A history file that exists but cannot be read or decoded is not overwritten unseen: the
//   first save after such a load first renames it aside, beside itself, as
//   "DictationHistory.json.unreadable-<UTC time>" (an existing name is never replaced). When even
//   that fails it is logged and the save goes ahead, so later dictations are not lost.
// - Temporary files of a save cut short (a crash) are removed at launch and by clearAll(): they
//   hold the whole history.
// - A removal that clearAll() could not carry out is logged and retried by the next save or
//   clear, so text the user asked to delete does not silently stay on disk.
class DictationHistoryStore final : public DictationHistoryRecording {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kMaximumEntries = 1000;
  // The history switch in the user defaults; absent or not a Bool counts as on.
  static constexpr const char* kEnabledKey = "dictationHistoryEnabled";

  // "DictationHistory.json" in the program's Application Support folder.
  static std::filesystem::path defaultFileURL();

  // Reads the switch from `defaults` and, when it is on, loads the file. `now` gives the dates of
  // new entries (the system clock by default). `defaults` must outlive the store.
  DictationHistoryStore(std::filesystem::path fileURL, UserDefaults& defaults, Now now = {});
  DictationHistoryStore(const DictationHistoryStore&) = delete;
  DictationHistoryStore& operator=(const DictationHistoryStore&) = delete;

  // Newest first.
  const std::vector<DictationHistoryEntry>& entries() const { return entries_.get(); }
  [[nodiscard]] Subscription subscribeEntries(std::function<void(const std::vector<DictationHistoryEntry>&)> subscriber);

  bool isEnabled() const { return isEnabled_.get(); }
  [[nodiscard]] Subscription subscribeIsEnabled(std::function<void(bool)> subscriber);

  // The settings switch: publishes the new value, stores it under kEnabledKey and, when it turns
  // the history off, clears it (file included). Turning it on does not read the file.
  void setEnabled(bool enabled);

  const std::filesystem::path& fileURL() const { return fileURL_; }
  UserDefaults& defaults() const { return defaults_; }

  // Adds `text`, unchanged, as the newest entry with no outcome yet and answers its id; none
  // when the history is off or the text is only white space and line breaks. Drops the oldest
  // entries beyond 1000. The id is answered even when saving failed.
  std::optional<Uuid> record(const std::string& text) override;

  // Sets the outcome of the first entry with `id` and saves; does nothing for an unknown id.
  void markInserted(const Uuid& id, bool inserted) override;

  // Removes every entry with `id` and saves, also when none had it.
  void deleteEntry(const Uuid& id);

  // Empties the history and removes the file, with any unreadable copies kept aside; does not
  // save. A missing file is fine.
  void clearAll();

 private:
  void load();
  void save();
  // Removes the file, any copies kept aside and stale temporaries; answers whether the file and
  // the copies are gone, logging failures.
  bool removeFile();
  bool removePath(const std::filesystem::path& path);
  // Removes temporary files that an interrupted save left beside the file.
  void removeStaleTemporaries();
  // Renames an unreadable file out of the way (once; a failure is logged and the save goes on).
  void setAsideUnreadableFile();

  std::filesystem::path fileURL_;
  UserDefaults& defaults_;
  Now now_;
  Published<std::vector<DictationHistoryEntry>> entries_;
  Published<bool> isEnabled_{true};
  // The file at fileURL_ holds contents that were not loaded and must not be overwritten.
  bool unreadableFilePending_ = false;
  // clearAll() could not remove the file; the next save or clear tries again.
  bool removalPending_ = false;
};

}  // namespace murmly
