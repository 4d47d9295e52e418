/*
 * Drives the real history window through its widgets and checks what the user would see. The
 * fixture's controller owns the path from store to view model to window, with a fake pasteboard
 * and a manual executor at the edges. A typical test adds entries, opens the window with window(),
 * acts on a widget and calls settle() before reading rows or labels, because part of the update
 * arrives through the Qt event queue. Timers on main_ run only when a test advances it.
 */
#include "ui/DictationHistoryWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <cstdlib>

#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakePasteboard.h"
#include "testsupport/TemporaryDirectory.h"
#include "TestApplication.h"
#include "ui/DictationHistoryRow.h"

namespace murmly {
namespace {

using std::chrono::system_clock;

// Handling one event can post others, such as layout or repaint requests, so a single pass may
// leave work behind. The fixed three passes also keep the helper from looping forever.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Members are declared in dependency order, with controller_ last because it takes main_, store_
// and pasteboard_; it is therefore the first to be destroyed, while those three still exist.
class HistoryWindowTest : public ::testing::Test {
 protected:
  // Qt needs an application object before widgets are created. This body runs after the members
  // are built but before a test body can call window().
  HistoryWindowTest() { (void)testing::testApplication(); }
  // The destructor body runs before the members are destroyed, so events still queued are handled
  // while the controller and store are alive.
  ~HistoryWindowTest() override { settle(); }

  // Sets the store's clock first, because record() takes its date from there.
  Uuid add(const std::string& text, system_clock::time_point date) {
    now_ = date;
    return *store_.record(text);
  }
  // Shows the window and lets its layout finish, so sizes and rows can be read. Calling it again
  // reopens the same window, which the reuse test relies on.
  DictationHistoryWindow& window() {
    controller_.show();
    settle();
    return *controller_.window();
  }
  // Reads the labels on screen instead of the store, so it also proves that the rows were rebuilt.
  // The controller's window is dereferenced, so call window() first.
  std::vector<std::string> rowTexts() {
    std::vector<std::string> texts;
    for (auto* row : controller_.window()->rows()) texts.push_back(row->textLabel()->text().toStdString());
    return texts;
  }

  testing::TemporaryDirectory temp_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  system_clock::time_point now_ = system_clock::now();
  DictationHistoryStore store_{temp_ / "DictationHistory.json", defaults_, [this] { return now_; }};
  ManualExecutor main_;
  testing::FakePasteboard pasteboard_;
  DictationHistoryWindowController controller_{main_, store_, pasteboard_};
};

TEST_F(HistoryWindowTest, OneWindowReusedWithItsSearchText) {
  DictationHistoryWindow& first = window();
  EXPECT_EQ(first.windowTitle(), "Dictation History");
  EXPECT_EQ(first.size(), QSize(680, 640));
  EXPECT_EQ(first.searchField()->placeholderText(), "Search");
  EXPECT_EQ(first.clearAction()->text(), "Clear History");
  EXPECT_EQ(first.clearAction()->toolTip(), "Clear History");
  // Text typed before closing must survive: close() only hides the window, and the second window()
  // call returns the same object with "kept" still in the field.
  first.searchField()->setText("kept");
  first.close();
  EXPECT_EQ(&window(), &first);
  EXPECT_TRUE(first.isVisible());
  EXPECT_EQ(first.searchField()->text(), "kept");
}

TEST_F(HistoryWindowTest, ShowsDaysRowsAndTheBadgeOnlyForUnconfirmedInsertions) {
  const auto today = system_clock::now();
  // Recorded oldest first, 48, 47 and 46 hours back, so the rows appear in reverse. Depending on
  // the time of the run a midnight may fall between them, which is why the headers are only
  // checked for being present.
  const Uuid confirmed = add("confirmed text", today - std::chrono::hours(48));
  store_.markInserted(confirmed, true);
  const Uuid failed = add("failed text", today - std::chrono::hours(47));
  store_.markInserted(failed, false);
  // Left unmarked on purpose. The three entries cover insertion confirmed, failed and unknown, and
  // only the explicit failure gets a badge.
  add("unknown text", today - std::chrono::hours(46));
  DictationHistoryWindow& w = window();
  ASSERT_TRUE(w.isShowingDayList());
  ASSERT_EQ(rowTexts(), (std::vector<std::string>{"unknown text", "failed text", "confirmed text"}));
  EXPECT_EQ(w.rows()[0]->badge(), nullptr);
  ASSERT_NE(w.rows()[1]->badge(), nullptr);
  EXPECT_EQ(w.rows()[1]->badge()->text(), "Not inserted");
  EXPECT_EQ(w.rows()[1]->badge()->toolTip().toStdString(),
            "Murmly couldn’t confirm this text reached the app. Copy it from here.");
  EXPECT_EQ(w.rows()[2]->badge(), nullptr);
  EXPECT_TRUE(w.rows()[0]->textLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(w.sectionHeaders().empty());
  EXPECT_TRUE(w.clearAction()->isEnabled());

  // A dictation recorded while the window is open shows at once at the top.
  add("newest text", today);
  // window() is not called again, so the new row has to come from the open window following the
  // store.
  settle();
  EXPECT_EQ(rowTexts().front(), "newest text");
}

TEST_F(HistoryWindowTest, ARowIsAsTallAsItsWrappedTextNeeds) {
  add("short", system_clock::now());
  // Three unbroken runs of 60 letters plus a few words, 198 characters in total, so the text needs
  // several lines at the window's width.
  add(std::string(60, 'a') + " " + std::string(60, 'b') + " " + std::string(60, 'c') + " words that wrap", system_clock::now());
  DictationHistoryWindow& w = window();
  ASSERT_EQ(w.rows().size(), 2u);
  for (DictationHistoryRow* row : w.rows()) {
    // Compares the height the layout gave with the height the row asks for at its actual width; a
    // clipped or stretched row would differ.
    EXPECT_EQ(row->height(), row->heightForWidth(row->width())) << row->textLabel()->text().toStdString();
  }
  // Index 0 is the long text, because it was recorded last.
  EXPECT_GT(w.rows()[0]->height(), w.rows()[1]->height());
}

TEST_F(HistoryWindowTest, SearchFiltersAndNothingFoundRepeatsTheText) {
  add("alpha words", system_clock::now());
  add("beta words", system_clock::now());
  DictationHistoryWindow& w = window();
  w.searchField()->setText("ALPHA");
  settle();
  EXPECT_EQ(rowTexts(), std::vector<std::string>{"alpha words"});
  // The message repeats the spaces around the query. Clear History stays enabled because it
  // depends on the stored entries, not on the matches.
  w.searchField()->setText(" zeta ");
  settle();
  EXPECT_FALSE(w.isShowingDayList());
  EXPECT_EQ(w.emptyTitle()->text(), "No results");
  EXPECT_EQ(w.emptyMessage()->text().toStdString(), "Nothing matches “ zeta ”.");
  EXPECT_TRUE(w.clearAction()->isEnabled());
}

TEST_F(HistoryWindowTest, EmptyStoreShowsNoDictationsWithClearDisabled) {
  DictationHistoryWindow& w = window();
  EXPECT_FALSE(w.isShowingDayList());
  EXPECT_EQ(w.emptyTitle()->text(), "No dictations yet");
  EXPECT_FALSE(w.clearAction()->isEnabled());
  // With nothing stored, switching history off still changes the empty state, so "off" takes
  // precedence over "no dictations".
  store_.setEnabled(false);
  settle();
  EXPECT_EQ(w.emptyTitle()->text(), "History is off");
  EXPECT_FALSE(w.clearAction()->isEnabled());
}

TEST_F(HistoryWindowTest, CopyButtonWritesTheTextAndShowsTheMarkOnItsRowOnly) {
  add("first", system_clock::now());
  add("second", system_clock::now());
  DictationHistoryWindow& w = window();
  ASSERT_EQ(w.rows().size(), 2u);
  DictationHistoryRow* copied = w.rows()[1];
  DictationHistoryRow* other = w.rows()[0];
  EXPECT_FALSE(copied->actionsVisible());
  // QIcon's cache key changes when a different icon is set, which shows the swap to the copied
  // mark without comparing pixels.
  const qint64 plainIcon = copied->copyButton()->icon().cacheKey();
  copied->copyButton()->click();
  EXPECT_EQ(pasteboard_.plainText(), "first");
  EXPECT_TRUE(copied->actionsVisible());
  EXPECT_NE(copied->copyButton()->icon().cacheKey(), plainIcon);
  EXPECT_FALSE(other->actionsVisible());
  // Advancing by exactly the mark's duration makes its timer due. There is no settle() in between,
  // so the row must update directly from the callback.
  main_.advanceBy(DictationHistoryViewModel::kCopiedDuration);
  EXPECT_FALSE(copied->actionsVisible());
}

TEST_F(HistoryWindowTest, HoverShowsTheActions) {
  add("hover me", system_clock::now());
  DictationHistoryWindow& w = window();
  DictationHistoryRow* row = w.rows()[0];
  // A hand-made enter event stands in for the pointer, and sendEvent() delivers it before
  // returning, so the result does not depend on where the real cursor is.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(row, &enter);
  EXPECT_TRUE(row->isHovering());
  EXPECT_TRUE(row->actionsVisible());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(row, &leave);
  EXPECT_FALSE(row->actionsVisible());
}

TEST_F(HistoryWindowTest, MenusCopyAndDeleteTheirOwnRow) {
  add("stays", system_clock::now());
  add("goes", system_clock::now());
  DictationHistoryWindow& w = window();
  DictationHistoryRow* row = w.rows()[0];
  ASSERT_EQ(row->textLabel()->text(), "goes");
  QList<QAction*> items = row->moreMenu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), "Copy");
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text(), "Delete");
  // The context menu has no separator, so Delete is at index 1 here but at index 2 in the row's
  // More menu.
  QMenu* context = row->makeContextMenu(&w);
  ASSERT_EQ(context->actions().size(), 2);
  context->actions()[0]->trigger();
  EXPECT_EQ(pasteboard_.plainText(), "goes");

  items[2]->trigger();  // deletes from inside the row's own menu
  settle();
  EXPECT_EQ(rowTexts(), std::vector<std::string>{"stays"});
  EXPECT_EQ(store_.entries().size(), 1u);
  // The rows are fetched afresh after the deletion; the earlier row pointer belongs to the deleted
  // entry and must not be used any more.
  w.rows()[0]->makeContextMenu(&w)->actions()[1]->trigger();
  settle();
  EXPECT_EQ(w.emptyTitle()->text(), "No dictations yet");
}

TEST_F(HistoryWindowTest, ClearHistoryAsksAndOnlyTheDestructiveChoiceClears) {
  add("one", system_clock::now());
  DictationHistoryWindow& w = window();
  w.clearAction()->trigger();
  settle();
  QMessageBox* box = w.clearConfirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Clear all dictation history?");
  EXPECT_EQ(box->informativeText().toStdString(), "This can’t be undone.");
  // Cancel has to close the box, lower the model's flag and leave the entry in place. The flag
  // matters because the next trigger asks for confirmation again.
  box->button(QMessageBox::Cancel)->click();
  settle();
  EXPECT_EQ(w.clearConfirmation(), nullptr);
  EXPECT_FALSE(w.model().confirmClear());
  EXPECT_EQ(store_.entries().size(), 1u);

  w.clearAction()->trigger();
  settle();
  box = w.clearConfirmation();
  ASSERT_NE(box, nullptr);
  QAbstractButton* clear = nullptr;
  // The clearing button is looked up by its role, so the test does not depend on button order, and
  // its label is checked separately.
  for (QAbstractButton* button : box->buttons()) {
    if (box->buttonRole(button) == QMessageBox::DestructiveRole) clear = button;
  }
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->text(), "Clear History");
  clear->click();
  settle();
  EXPECT_TRUE(store_.entries().empty());
  EXPECT_EQ(w.emptyTitle()->text(), "No dictations yet");
  EXPECT_FALSE(w.clearAction()->isEnabled());
}

TEST_F(HistoryWindowTest, RowsAreBuiltAsTheListScrolls) {
  // Starting 30 days back, 150 entries four hours apart span 596 hours, almost 25 days, so the
  // newest is still about five days old and none lies in the future.
  const auto start = system_clock::now() - std::chrono::hours(24 * 30);
  for (int i = 0; i < 150; ++i) add("entry " + std::to_string(i), start + std::chrono::hours(4 * i));
  DictationHistoryWindow& w = window();
  EXPECT_LT(w.rows().size(), 150u);
  auto* scroll = w.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // Each jump to the bottom lets the window build more rows, which can raise the scroll maximum
  // again. The limit of 50 rounds ends the loop if the list stops growing, and the count check
  // below then fails.
  for (int i = 0; i < 50 && w.rows().size() < 150u; ++i) {
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
  }
  EXPECT_EQ(w.rows().size(), 150u);
  EXPECT_EQ(rowTexts().back(), "entry 0");
}

}  // namespace
}  // namespace murmly
