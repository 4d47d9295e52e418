/*
 * Checks the history view model, the free functions that trim a query and group entries by local
 * day, and the ICU date texts. The fixture wires a real store to a fake pasteboard, in-memory
 * defaults and a hand-driven executor, so a test records entries through add(), acts on model_ and
 * reads the result from the model or the fakes. Two clocks run independently: now_ dates the
 * entries, while main_ moves only through advanceBy() and fires the timers behind the copied mark.
 * Callbacks such as onContentChange are set inside each test that counts or lists changes.
 */
#include "ui/DictationHistoryViewModel.h"

#include <gtest/gtest.h>

#include <ctime>

#include <unicode/locid.h>

#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakePasteboard.h"
#include "testsupport/TemporaryDirectory.h"
#include "ui/HistoryDateText.h"

namespace murmly {
namespace {

using std::chrono::system_clock;

// A local wall-clock time, whatever the zone the tests run in.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
  // Value-initialised so that tm_sec is zero; the section checks compare time points exactly. tm
  // counts years from 1900 and months from 0, so December 2026 becomes tm_year 126 and tm_mon 11.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // A negative value makes mktime work out whether daylight saving applies on that date in the
  // local zone; a fixed 0 or 1 could shift the result by an hour.
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local));
}

// Member order matters: store_ is built from temp_ and defaults_ and its clock reads now_, and
// model_ takes main_, store_ and pasteboard_. Destruction runs in reverse, so the model reference
// goes before the things it was created with.
class HistoryFixture : public ::testing::Test {
 protected:
  // Records `text` at `date`; the store puts it first.
  Uuid add(const std::string& text, system_clock::time_point date) {
    // record() takes no date, so the clock has to be moved before the call. The clock then stays
    // at this date until the next add().
    now_ = date;
    return *store_.record(text);
  }
  // Flattens the sections in order and drops the day boundaries, so tests that care about grouping
  // check the section count and day separately.
  std::vector<std::string> texts(const std::vector<HistoryDaySection>& sections) const {
    std::vector<std::string> result;
    for (const auto& section : sections) {
      for (const auto& entry : section.entries) result.push_back(entry.text);
    }
    return result;
  }

  testing::TemporaryDirectory temp_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  system_clock::time_point now_ = localTime(2026, 12, 20, 15, 42);
  // The lambda reads now_ on each call instead of copying it, which is how a later add() changes
  // the date the store sees.
  DictationHistoryStore store_{temp_ / "DictationHistory.json", defaults_, [this] { return now_; }};
  ManualExecutor main_;
  testing::FakePasteboard pasteboard_;
  std::shared_ptr<DictationHistoryViewModel> model_ = DictationHistoryViewModel::create(main_, store_, pasteboard_);
};

// Tabs are trimmed along with the Unicode spaces, but a line break at the edge stays, and inner
// spaces are untouched. A query of spaces alone becomes empty.
TEST(HistoryQueryTest, TrimsSpaceSeparatorsButNotLineBreaks) {
  struct Case {
    std::string query;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  word  ", "word"},
      {"\tword\t", "word"},
      {"\u00A0word\u3000", "word"},  // no-break and ideographic spaces are space separators
      {"\nword\n", "\nword\n"},
      {" two words ", "two words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(trimmedHistoryQuery(c.query), c.trimmed);
  }
}

// Case folding reaches accented letters, so "CAFÉ" finds "Café", but "cafe" finds nothing because
// é and e stay different. The blank query is trimmed to empty and returns all three entries,
// newest first.
TEST_F(HistoryFixture, SearchMatchesCaseInsensitivelyWithAccentsCounting) {
  add("Order the Café latte", localTime(2026, 12, 19, 9, 0));
  add("hello WORLD", localTime(2026, 12, 20, 9, 0));
  add("nothing here", localTime(2026, 12, 20, 10, 0));
  struct Case {
    std::string query;
    std::vector<std::string> found;
  } cases[] = {
      {"   ", {"nothing here", "hello WORLD", "Order the Café latte"}},
      {"  world ", {"hello WORLD"}},
      {"HELLO", {"hello WORLD"}},
      {"café", {"Order the Café latte"}},
      {"CAFÉ", {"Order the Café latte"}},
      {"cafe", {}},
      {"zebra", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(texts(historySections(store_.entries(), c.query)), c.found);
  }
}

// The first two entries are two minutes apart but on either side of local midnight, so they must
// land in different sections. Each section's day is the midnight that starts it.
TEST_F(HistoryFixture, GroupsByLocalDayNewestFirstAndKeepsMatchesOnlyWhileSearching) {
  add("before midnight", localTime(2026, 12, 19, 23, 59));
  add("after midnight", localTime(2026, 12, 20, 0, 1));
  add("later that day", localTime(2026, 12, 20, 8, 0));
  auto sections = historySections(store_.entries(), "");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].day, localTime(2026, 12, 20, 0, 0));
  EXPECT_EQ(texts({sections[0]}), (std::vector<std::string>{"later that day", "after midnight"}));
  EXPECT_EQ(sections[1].day, localTime(2026, 12, 19, 0, 0));

  // Only "after midnight" contains the query. The 19th has no match, so its section disappears
  // instead of staying empty, and "later that day" drops out of the 20th.
  sections = historySections(store_.entries(), "after");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].day, localTime(2026, 12, 20, 0, 0));
  EXPECT_EQ(texts(sections), std::vector<std::string>{"after midnight"});
}

TEST_F(HistoryFixture, ContentFollowsTheStoreAndTheSearch) {
  int changes = 0;
  model_->onContentChange = [&] { ++changes; };
  EXPECT_EQ(model_->content(), HistoryContent::noDictations);
  EXPECT_EQ(model_->emptyState()->title, "No dictations yet");
  EXPECT_EQ(model_->emptyState()->message, "Everything you dictate appears here, so you can copy it again.");
  EXPECT_FALSE(model_->isClearEnabled());

  const Uuid first = add("first words", localTime(2026, 12, 19, 9, 0));
  const Uuid second = add("second words", localTime(2026, 12, 20, 9, 0));
  // A lower bound, because the test only needs each of the two adds to be noticed and does not fix
  // how many notifications one add may cause.
  EXPECT_GE(changes, 2);
  EXPECT_EQ(model_->content(), HistoryContent::dayList);
  EXPECT_FALSE(model_->emptyState());
  EXPECT_TRUE(model_->isClearEnabled());
  EXPECT_EQ(model_->sections().front().entries.front().id, second);

  // The spaces are ignored for matching but kept in the message, which repeats the query as typed.
  model_->setQuery("  nope ");
  EXPECT_EQ(model_->content(), HistoryContent::noResults);
  EXPECT_EQ(model_->emptyState(), (HistoryEmptyState{"magnifyingglass", "No results", "Nothing matches “  nope ”."}));

  // Deleting the last entry of a day removes the day; the last of all shows "no dictations",
  // also while searching.
  model_->setQuery("words");
  // "words" matches both entries, which lie on different days, so deleting the older one takes the
  // whole section of the 19th with it and leaves one.
  model_->deleteEntry(first);
  EXPECT_EQ(model_->sections().size(), 1u);
  model_->deleteEntry(second);
  EXPECT_EQ(model_->content(), HistoryContent::noDictations);
  EXPECT_FALSE(model_->isClearEnabled());
}

TEST_F(HistoryFixture, HistoryOffWinsWhileClearStaysTiedToEntries) {
  add("kept", localTime(2026, 12, 20, 9, 0));
  model_->setQuery("kept");
  ASSERT_EQ(model_->content(), HistoryContent::dayList);
  // Switching history off publishes the switch while the entries are still there, then clears.
  std::optional<HistoryContent> contentWhileOff;
  bool clearEnabledWhileOff = false;
  // The state has to be captured inside the callback: by the time setEnabled() returns the entries
  // are gone, and the moment when history is off but clearing is still possible can no longer be
  // seen.
  Subscription watch = store_.subscribeIsEnabled([&](bool enabled) {
    if (enabled) return;
    contentWhileOff = model_->content();
    clearEnabledWhileOff = model_->isClearEnabled();
  });
  store_.setEnabled(false);
  EXPECT_EQ(contentWhileOff, HistoryContent::historyOff);
  EXPECT_TRUE(clearEnabledWhileOff);
  EXPECT_EQ(model_->emptyState(),
            (HistoryEmptyState{"clock.badge.xmark", "History is off",
                               "Turn on “Save dictation history” in Settings → Privacy."}));
  EXPECT_FALSE(model_->isClearEnabled()) << "turning history off emptied the store";
}

TEST_F(HistoryFixture, ClearHistoryAsksFirstAndCancelKeepsEverything) {
  add("one", localTime(2026, 12, 20, 9, 0));
  std::vector<bool> shown;
  // Records each change of the confirmation flag. The expected true, false, true, false comes from
  // request, dismiss, request and clear, so clearHistory() lowers the flag itself without a
  // separate dismissal.
  model_->onConfirmClearChange = [&](bool show) { shown.push_back(show); };
  model_->requestClear();
  EXPECT_TRUE(model_->confirmClear());
  model_->dismissClearConfirmation();
  EXPECT_FALSE(model_->confirmClear());
  EXPECT_EQ(store_.entries().size(), 1u);

  model_->requestClear();
  model_->clearHistory();
  EXPECT_FALSE(model_->confirmClear());
  EXPECT_TRUE(store_.entries().empty());
  EXPECT_EQ(model_->content(), HistoryContent::noDictations);
  EXPECT_EQ(shown, (std::vector<bool>{true, false, true, false}));
}

TEST_F(HistoryFixture, CopyWritesThePasteboardAndTheFirstTimerEndsTheMark) {
  const Uuid a = add("copy me", localTime(2026, 12, 20, 9, 0));
  const Uuid b = add("leave me", localTime(2026, 12, 20, 10, 0));
  // Entries are newest first, so index 1 is the older "copy me".
  const DictationHistoryEntry entryA = store_.entries()[1];
  std::vector<Uuid> changed;
  model_->onCopiedChange = [&](const Uuid& id) { changed.push_back(id); };

  model_->copy(entryA);
  EXPECT_EQ(pasteboard_.plainText(), "copy me");
  EXPECT_TRUE(model_->isCopied(a));
  EXPECT_FALSE(model_->isCopied(b));
  // The first copy starts at 0 s and the second at 1 s. The mark is still there at 1.499 s and
  // gone at 1.5 s, so the second copy does not extend it.
  main_.advanceBy(std::chrono::seconds(1));
  model_->copy(entryA);
  EXPECT_EQ(pasteboard_.writeCount(), 2);
  main_.advanceBy(std::chrono::milliseconds(499));
  EXPECT_TRUE(model_->isCopied(a));
  main_.advanceBy(std::chrono::milliseconds(1));
  EXPECT_FALSE(model_->isCopied(a)) << "the first Copy's timer ends the mark";
  main_.advanceBy(std::chrono::seconds(2));
  EXPECT_FALSE(model_->isCopied(a));
  // One change when the mark appears and one when it ends. Neither the second copy nor its own
  // timer, due at 2.5 s and passed by the last advance to 3.5 s, reports anything more.
  EXPECT_EQ(changed, (std::vector<Uuid>{a, a}));
}

// The mark answers the click, not the outcome of the write, so it appears even when the pasteboard
// rejects the text.
TEST_F(HistoryFixture, CopyShowsTheMarkEvenWhenThePasteboardRefuses) {
  const Uuid a = add("copy me", localTime(2026, 12, 20, 9, 0));
  pasteboard_.failWrites(true);
  model_->copy(store_.entries()[0]);
  EXPECT_TRUE(model_->isCopied(a));
}

TEST_F(HistoryFixture, ATimerOutlivingTheModelDoesNothing) {
  add("copy me", localTime(2026, 12, 20, 9, 0));
  model_->copy(store_.entries()[0]);
  // Drops the fixture's reference while the copy timer is still pending, then moves past its 1.5
  // s. The test passes by getting through the callback without a crash.
  model_.reset();
  main_.advanceBy(std::chrono::seconds(2));
  SUCCEED();
}

TEST(HistoryDateTextTest, UsEnglishHeaderAndTime) {
  UErrorCode status = U_ZERO_ERROR;
  // The ICU default locale is shared by the whole process, so it is saved here and put back at the
  // end to keep other tests unaffected.
  const icu::Locale previous = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(historyDayTitle(localTime(2026, 12, 20, 12, 0)), "DECEMBER 20, 2026");
  const std::string time = historyTimeText(localTime(2026, 12, 20, 15, 42));
  // Depending on its locale data, ICU puts either a plain space or a narrow no-break space
  // (U+202F) before PM, so both are accepted.
  EXPECT_TRUE(time == "3:42 PM" || time == "3:42\u202FPM") << time;
  icu::Locale::setDefault(previous, status);
}

// The last minute of a day maps back to 00:00 of that same day, and midnight maps to itself
// instead of to the previous day.
TEST(HistoryDateTextTest, StartOfDayIsLocalMidnight) {
  EXPECT_EQ(startOfLocalDay(localTime(2026, 12, 20, 23, 59)), localTime(2026, 12, 20, 0, 0));
  EXPECT_EQ(startOfLocalDay(localTime(2026, 12, 20, 0, 0)), localTime(2026, 12, 20, 0, 0));
}

}  // namespace
}  // namespace murmly
