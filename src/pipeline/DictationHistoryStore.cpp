#include "pipeline/DictationHistoryStore.h"

#include "support/AtomicFile.h"
#include "support/Folders.h"
#include "support/Format.h"
#include "support/Logger.h"
#include "support/Unicode.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace murmly {
namespace {

const Logger& log() { return appLogger("history"); }

// "20261221T120000Z": the UTC time of a kept-aside copy, sortable and free of separators.
std::string utcStamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<std::chrono::seconds>(time - day)};
  return formatString("%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                      static_cast<long>(clock.minutes().count()), static_cast<long>(clock.seconds().count()));
}

}  // namespace

std::filesystem::path DictationHistoryStore::defaultFileURL() {
  return Folders::applicationSupport() / "DictationHistory.json";
}

DictationHistoryStore::DictationHistoryStore(std::filesystem::path fileURL, UserDefaults& defaults, Now now)
    : fileURL_(std::move(fileURL)), defaults_(defaults), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  const DefaultsValue stored = defaults_.object(kEnabledKey);
  isEnabled_ = stored.boolValue() != nullptr ? *stored.boolValue() : true;
  // A save cut short by a crash leaves its temporary file, which holds the whole history.
  removeStaleTemporaries();
  if (isEnabled_.get()) {
    load();
  } else if (std::filesystem::exists(fileURL_)) {
    // History is off, so a file here is what an earlier failed clear left behind.
    clearAll();
  }
}

Subscription DictationHistoryStore::subscribeEntries(
    std::function<void(const std::vector<DictationHistoryEntry>&)> subscriber) {
  return entries_.subscribe(std::move(subscriber));
}

Subscription DictationHistoryStore::subscribeIsEnabled(std::function<void(bool)> subscriber) {
  return isEnabled_.subscribe(std::move(subscriber));
}

void DictationHistoryStore::setEnabled(bool enabled) {
  isEnabled_ = enabled;
  defaults_.set(kEnabledKey, enabled);
  if (!enabled) clearAll();
}

void DictationHistoryStore::load() {
  std::optional<std::string> data;
  try {
    data = readFile(fileURL_);
  } catch (const std::exception&) {
    // There but not readable: nothing is logged, and the file is not replaced blindly either.
    unreadableFilePending_ = true;
    return;
  }
  if (!data) return;
  try {
    entries_ = decodeDictationHistory(*data);
  } catch (const std::exception& error) {
    log().error("Dictation History is unreadable and was not loaded: %{public}s", localizedDescription(error));
    unreadableFilePending_ = true;
  }
}

std::optional<Uuid> DictationHistoryStore::record(const std::string& text) {
  if (!isEnabled_.get()) return std::nullopt;
  if (trimmingWhitespaceAndNewlines(text).empty()) return std::nullopt;

  // Whole microseconds: the file's floating-point seconds carry them exactly.
  const auto date = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::floor<std::chrono::microseconds>(now_()));
  DictationHistoryEntry entry{Uuid::random(), date, text, std::nullopt};
  const Uuid id = entry.id;

  std::vector<DictationHistoryEntry> updated;
  updated.reserve(std::min(entries_->size() + 1, kMaximumEntries));
  updated.push_back(std::move(entry));
  for (const auto& existing : entries_.get()) {
    if (updated.size() == kMaximumEntries) break;
    updated.push_back(existing);
  }
  entries_ = std::move(updated);
  save();
  return id;
}

void DictationHistoryStore::markInserted(const Uuid& id, bool inserted) {
  std::vector<DictationHistoryEntry> updated = entries_.get();
  for (auto& entry : updated) {
    if (entry.id == id) {
      entry.inserted = inserted;
      entries_ = std::move(updated);
      save();
      return;
    }
  }
}

void DictationHistoryStore::deleteEntry(const Uuid& id) {
  std::vector<DictationHistoryEntry> updated = entries_.get();
  std::erase_if(updated, [&](const DictationHistoryEntry& entry) { return entry.id == id; });
  entries_ = std::move(updated);
  save();
}

void DictationHistoryStore::clearAll() {
  entries_ = std::vector<DictationHistoryEntry>{};
  // The user asked for the history to go: an unreadable file goes with it rather than aside.
  unreadableFilePending_ = false;
  removalPending_ = !removeFile();
}

void DictationHistoryStore::removeStaleTemporaries() {
  // writeFileAtomically's temporaries: "." + the file's name + "." + six random characters.
  const std::string prefix = "." + fileURL_.filename().string() + ".";
  std::error_code error;
  std::filesystem::directory_iterator it(fileURL_.parent_path(), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) removePath(it->path());
  }
}

bool DictationHistoryStore::removeFile() {
  removeStaleTemporaries();
  bool removedAll = removePath(fileURL_);
  // Copies kept aside because they could not be read hold dictations too.
  const std::string asidePrefix = fileURL_.filename().string() + ".unreadable-";
  std::error_code error;
  std::filesystem::directory_iterator it(fileURL_.parent_path(), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->path().filename().string().starts_with(asidePrefix)) removedAll = removePath(it->path()) && removedAll;
  }
  return removedAll;
}

bool DictationHistoryStore::removePath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (!error) return true;
  log().error("Dictation History could not be deleted: %{public}s (%{public}s)", path.string(), error.message());
  return false;
}

namespace {
// Renames `from` to `to` unless `to` exists. Filesystems without RENAME_NOREPLACE get a check
// first, which only a concurrent writer of the same new name could defeat.
int renameWithoutReplacing(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat existing {};
  if (::lstat(to, &existing) == 0) return EEXIST;
  return ::rename(from, to) == 0 ? 0 : errno;
}
}  // namespace

void DictationHistoryStore::setAsideUnreadableFile() {
  // The one attempt is made now: whatever happens, the next save writes a fresh file.
  unreadableFilePending_ = false;
  const std::string base = fileURL_.string() + ".unreadable-" + utcStamp(now_());
  std::string aside = base;
  int failure = EEXIST;
  for (int attempt = 2; attempt <= 100 && failure == EEXIST; ++attempt) {
    // Renamed within its folder (a hard link is refused for files of other users), and never
    // over an existing name, so an earlier copy cannot be overwritten.
    failure = renameWithoutReplacing(fileURL_.c_str(), aside.c_str());
    if (failure == 0) {
      log().error("Dictation History that could not be loaded was kept as %{public}s", aside);
      return;
    }
    if (failure == ENOENT) return;  // the file went away on its own; nothing is left to protect
    aside = base + "-" + std::to_string(attempt);
  }
  log().error("Dictation History could not keep the unreadable file %{public}s aside (%{public}s); saving over it",
              fileURL_.string(), failure == EEXIST ? std::string("no free name") : std::string(std::strerror(failure)));
}

void DictationHistoryStore::save() {
  if (removalPending_ && removeFile()) removalPending_ = false;
  if (unreadableFilePending_) setAsideUnreadableFile();
  try {
    if (auto failure = Folders::ensureDirectory(fileURL_.parent_path())) {
      log().error("Dictation History could not be saved: %{public}s", *failure);
      return;
    }
    writeFileAtomically(fileURL_, encodeDictationHistory(entries_.get()));
    // The file now holds the current list only: whatever a failed clear left is gone.
    removalPending_ = false;
  } catch (const std::exception& error) {
    log().error("Dictation History could not be saved: %{public}s", localizedDescription(error));
  }
}

}  // namespace murmly
