/*
 * Holds the state behind the history list: the store's entries and on/off setting, the search
 * text, the clear confirmation and the copied marks. Clearing and deleting go to the store, and
 * entries_ is replaced when the store's subscription delivers a new list, which then fires
 * onContentChange. content() chooses between the empty states and the day list, which
 * historySections() filters and groups. The callbacks may be unset and are checked before they are
 * called.
 */
#include "ui/DictationHistoryViewModel.h"

#include <algorithm>
#include <map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/Task.h"
#include "support/Unicode.h"
#include "ui/HistoryDateText.h"

namespace murmly {
namespace {

// Covers every Unicode space separator, such as the no-break space U+00A0 and the ideographic
// space U+3000. Line breaks are control characters and are kept.
bool isTrimmedSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Full case folding rather than lowercasing: “Straße” and “STRASSE” both become “strasse”, so
// either finds the other.
icu::UnicodeString folded(const std::string& text) {
  icu::UnicodeString result = icu::UnicodeString::fromUTF8(text);
  result.foldCase();
  return result;
}

}  // namespace

std::string trimmedHistoryQuery(const std::string& query) {
  // Byte offsets of each code point and whether it is trimmed.
  std::vector<std::pair<std::size_t, bool>> points;
  for (std::size_t offset = 0; offset < query.size();) {
    const std::size_t start = offset;
    const char32_t c = decodeCodePoint(query, offset);
    points.emplace_back(start, isTrimmedSpace(static_cast<UChar32>(c)));
  }
  std::size_t first = 0;
  while (first < points.size() && points[first].second) ++first;
  std::size_t last = points.size();
  while (last > first && points[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t begin = points[first].first;
  // Ends where the first trimmed trailing code point starts. For a no-break space (2 bytes), “hi”
  // and a space, the offsets are 0, 2, 3 and 4; first is 1 and last is 3, so the 2 bytes from
  // offset 2 are kept.
  const std::size_t end = last < points.size() ? points[last].first : query.size();
  return query.substr(begin, end - begin);
}

std::vector<HistoryDaySection> historySections(const std::vector<DictationHistoryEntry>& entries,
                                               const std::string& query) {
  const std::string trimmed = trimmedHistoryQuery(query);
  const icu::UnicodeString needle = folded(trimmed);
  // Descending keys put the newest day first; within a day the entries keep their input order.
  std::map<std::chrono::system_clock::time_point, std::vector<DictationHistoryEntry>, std::greater<>> days;
  for (const DictationHistoryEntry& entry : entries) {
    // Skipped before the map lookup can create a day, so a day without matches gets no section. A
    // query of spaces alone filters nothing.
    if (!trimmed.empty() && folded(entry.text).indexOf(needle) < 0) continue;
    days[startOfLocalDay(entry.date)].push_back(entry);
  }
  std::vector<HistoryDaySection> sections;
  sections.reserve(days.size());
  for (auto& [day, dayEntries] : days) sections.push_back(HistoryDaySection{day, std::move(dayEntries)});
  return sections;
}

std::shared_ptr<DictationHistoryViewModel> DictationHistoryViewModel::create(Executor& main,
                                                                             DictationHistoryStore& store,
                                                                             PasteboardWriting& pasteboard) {
  std::shared_ptr<DictationHistoryViewModel> model(new DictationHistoryViewModel(main, store, pasteboard));
  model->subscribe();
  return model;
}

DictationHistoryViewModel::DictationHistoryViewModel(Executor& main, DictationHistoryStore& store,
                                                     PasteboardWriting& pasteboard)
    : main_(main), store_(store), pasteboard_(pasteboard) {}

DictationHistoryViewModel::~DictationHistoryViewModel() {
  for (const Task<void>& task : copyTasks_) task.cancel();
}

void DictationHistoryViewModel::subscribe() {
  // The subscriptions die with this object, so they may hold it plainly.
  entriesSubscription_ = store_.subscribeEntries([this](const std::vector<DictationHistoryEntry>& entries) {
    entries_ = entries;
    contentChanged();
  });
  enabledSubscription_ = store_.subscribeIsEnabled([this](bool enabled) {
    isEnabled_ = enabled;
    contentChanged();
  });
}

void DictationHistoryViewModel::contentChanged() const {
  if (onContentChange) onContentChange();
}

void DictationHistoryViewModel::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  contentChanged();
}

HistoryContent DictationHistoryViewModel::content() const {
  // The order matters: with history off, stored entries are not considered, and noResults means
  // that there are entries but the query excludes them all.
  if (!isEnabled_) return HistoryContent::historyOff;
  if (entries_.empty()) return HistoryContent::noDictations;
  if (sections().empty()) return HistoryContent::noResults;
  return HistoryContent::dayList;
}

std::optional<HistoryEmptyState> DictationHistoryViewModel::emptyState() const {
  switch (content()) {
    case HistoryContent::historyOff:
      return HistoryEmptyState{"clock.badge.xmark", "History is off",
                               "Turn on “Save dictation history” in Settings → Privacy."};
    case HistoryContent::noDictations:
      return HistoryEmptyState{"waveform", "No dictations yet",
                               "Everything you dictate appears here, so you can copy it again."};
    case HistoryContent::noResults:
      // Quotes the query as typed, including spaces that the search itself ignores.
      return HistoryEmptyState{"magnifyingglass", "No results", "Nothing matches “" + query_ + "”."};
    case HistoryContent::dayList:
      break;
  }
  return std::nullopt;
}

void DictationHistoryViewModel::requestClear() {
  if (confirmClear_) return;
  confirmClear_ = true;
  if (onConfirmClearChange) onConfirmClearChange(true);
}

void DictationHistoryViewModel::clearHistory() {
  store_.clearAll();
  dismissClearConfirmation();
}

void DictationHistoryViewModel::dismissClearConfirmation() {
  if (!confirmClear_) return;
  confirmClear_ = false;
  if (onConfirmClearChange) onConfirmClearChange(false);
}

void DictationHistoryViewModel::copy(const DictationHistoryEntry& entry) {
  pasteboard_.write(entry.text, {});
  const Uuid id = entry.id;
  // insert() tells whether the id is new, so copying an entry that is already marked does not
  // notify again.
  if (copied_.insert(id).second && onCopiedChange) onCopiedChange(id);
  std::weak_ptr<DictationHistoryViewModel> weak = weak_from_this();
  // Finished timers are dropped at each copy, so the list does not grow with every copy made.
  std::erase_if(copyTasks_, [](const Task<void>& task) { return task.isDone(); });
  copyTasks_.push_back(launch(main_, [weak, id]() -> Task<void> {
    try {
      co_await sleepFor(kCopiedDuration);
    } catch (const CancellationError&) {
      // A sleep that ends early ends the mark as well.
    }
    // The weak hold keeps a running timer from prolonging the model's life. When the destructor
    // cancels the sleep, lock() gives null and the mark is left alone.
    if (auto self = weak.lock()) self->endCopied(id);
  }));
}

void DictationHistoryViewModel::endCopied(const Uuid& id) {
  // A timer whose id is already gone stays silent, as can happen when one entry was copied twice
  // in a row.
  if (copied_.erase(id) > 0 && onCopiedChange) onCopiedChange(id);
}

void DictationHistoryViewModel::deleteEntry(const Uuid& id) { store_.deleteEntry(id); }

}  // namespace murmly
