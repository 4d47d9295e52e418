#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "insertion/PasteboardWriting.h"
#include "pipeline/DictationHistoryStore.h"
#include "support/Clock.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/Task.h"
#include "support/Uuid.h"

namespace murmly {

// One day of the history list: the first instant of a local calendar day and that day's entries
// in the store's order (newest first).
struct HistoryDaySection {
  std::chrono::system_clock::time_point day;
  std::vector<DictationHistoryEntry> entries;

  bool operator==(const HistoryDaySection&) const = default;
};

// What the window's content shows; the first that applies wins, in this order.
enum class HistoryContent { historyOff, noDictations, noResults, dayList };

// An empty state: the symbol's name (the view maps it to an icon), a title and a message.
struct HistoryEmptyState {
  std::string symbol;
  std::string title;
  std::string message;

  bool operator==(const HistoryEmptyState&) const = default;
};

// The search text as the list uses it: spaces, tabs and the other Unicode space separators
// trimmed from both ends; line breaks stay.
std::string trimmedHistoryQuery(const std::string& query);

// The day list for `entries` (newest first) and `query`: the entries whose text holds the trimmed
// query, compared with full case folding (accents count), grouped by local day, days newest
// first, entries in list order. An empty trimmed query keeps every entry.
std::vector<HistoryDaySection> historySections(const std::vector<DictationHistoryEntry>& entries,
                                               const std::string& query);

// The logic of the history window, with no widget: it follows the history store live, holds the
// search text and the clear confirmation, derives the content and the day list afresh at every
// call, and carries out Copy, Delete and Clear History. The history changes only through the
// store's deleteEntry() and clearAll(). Main thread only; the store, the pasteboard and the
// executor must outlive it.
class DictationHistoryViewModel : public std::enable_shared_from_this<DictationHistoryViewModel> {
 public:
  // How long a row shows its check mark after a Copy.
  static constexpr Duration kCopiedDuration = std::chrono::milliseconds(1500);

  static std::shared_ptr<DictationHistoryViewModel> create(Executor& main, DictationHistoryStore& store,
                                                           PasteboardWriting& pasteboard);
  ~DictationHistoryViewModel();
  DictationHistoryViewModel(const DictationHistoryViewModel&) = delete;
  DictationHistoryViewModel& operator=(const DictationHistoryViewModel&) = delete;

  // Called after anything the content depends on changed: the store's entries or switch, the
  // search text. The view renders again.
  std::function<void()> onContentChange;
  // Called when the copied mark of the entry with this id turned on or off.
  std::function<void(const Uuid&)> onCopiedChange;
  // Called when the clear confirmation is to show (true) or has closed (false).
  std::function<void(bool)> onConfirmClearChange;

  const std::string& query() const { return query_; }
  void setQuery(std::string query);

  HistoryContent content() const;
  // The empty state to show, none while the day list shows.
  std::optional<HistoryEmptyState> emptyState() const;
  std::vector<HistoryDaySection> sections() const { return historySections(entries_, query_); }
  // Clear History is offered while the store holds entries, whatever the search and the switch.
  bool isClearEnabled() const { return !entries_.empty(); }

  // Clear History: the toolbar asks for the confirmation; its destructive action clears the
  // store; closing the dialog either way ends the confirmation.
  bool confirmClear() const { return confirmClear_; }
  void requestClear();
  void clearHistory();
  void dismissClearConfirmation();

  // Copy: clears the pasteboard and writes the text as plain text (the result is not examined),
  // then shows the entry's check mark for kCopiedDuration. Each Copy runs its own timer; the
  // first to end removes the mark.
  void copy(const DictationHistoryEntry& entry);
  bool isCopied(const Uuid& id) const { return copied_.contains(id); }

  // Delete: removes the entry from the store at once, without asking.
  void deleteEntry(const Uuid& id);

 private:
  DictationHistoryViewModel(Executor& main, DictationHistoryStore& store, PasteboardWriting& pasteboard);
  void subscribe();
  void contentChanged() const;
  void endCopied(const Uuid& id);

  Executor& main_;
  DictationHistoryStore& store_;
  PasteboardWriting& pasteboard_;
  // The store's published values as last delivered (the store announces a value before it
  // stores it, so reading the store inside a delivery would see the old one).
  std::vector<DictationHistoryEntry> entries_;
  bool isEnabled_ = true;
  std::string query_;
  bool confirmClear_ = false;
  std::set<Uuid> copied_;
  // The running copied-mark timers; cancelled when the model goes.
  std::vector<Task<void>> copyTasks_;
  Subscription entriesSubscription_;
  Subscription enabledSubscription_;
};

}  // namespace murmly
