// The speech-model line and submenu over a fake store, on virtual time.

#include "ui/SpeechModelMenu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/ManualExecutor.h"
#include "testsupport/CaseName.h"
#include "testsupport/FakeStatusBar.h"
#include "ui/FakeModelStore.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using State = ModelInventory::InstallationState;
using Lines = std::vector<std::string>;

const SpeechModelDescriptor& balanced() { return SpeechModelDescriptor::balanced(); }
const SpeechModelDescriptor& compact() { return SpeechModelDescriptor::compact(); }

// Decimal megabytes, rounded to the nearest: 1,234,567,890 bytes give "1235".
std::string megabytes(std::int64_t bytes) { return std::to_string(std::llround(static_cast<double>(bytes) / 1e6)); }

// "Balanced — 25 languages · N MB — " and the install label.
std::string header(const std::string& label) {
  return "Balanced \u2014 25 languages \u00b7 " + megabytes(balanced().totalBytes()) + " MB \u2014 " + label;
}

// Sums only the files no other model shares, which is what a deletion frees while a sibling is
// installed. A listed name without a recorded size makes at() throw instead of counting as zero.
std::int64_t exclusiveBytes(const SpeechModelDescriptor& descriptor) {
  std::int64_t bytes = 0;
  for (const auto& name : descriptor.storage.exclusiveArtifacts) bytes += descriptor.artifactBytes.at(name);
  return bytes;
}

// The menu is declared last, so it is destroyed first, while the executor, store and line it was
// created over still exist.
class SpeechModelMenuTest : public ::testing::Test {
 protected:
  void SetUp() override { menu_ = SpeechModelMenu::create(main_, store_, line_); }
  // Passes the store's present snapshot by hand. A test that edits the inventory has to call this
  // again before the lines follow.
  void show() { menu_->show(store_.snapshot()); }
  testing::FakeStatusMenu& submenu() { return line_.openSubmenu(); }

  ManualExecutor main_{"main"};
  testing::FakeModelStore store_;
  testing::FakeStatusMenuItem line_{""};
  std::shared_ptr<SpeechModelMenu> menu_;
};

// The expected text for one inventory: line is the title of the parent item, lines the submenu
// without its separator and disk-usage entry, which the test appends for each case.
struct SubmenuCase {
  const char* name;
  std::map<SpeechModelID, State> states;
  SpeechModelID active;
  std::string line;
  Lines lines;
};

class SpeechModelSubmenuTest : public SpeechModelMenuTest, public ::testing::WithParamInterface<SubmenuCase> {};

TEST_P(SpeechModelSubmenuTest, ListsTheMeasuredModelsWithTheirStateAndActions) {
  store_.inventoryValue = ModelInventory{GetParam().states, GetParam().active};
  // A figure that does not divide evenly, so the expected 1235 MB also checks the rounding up from
  // 1234.57.
  store_.diskUsage = 1'234'567'890;
  show();
  EXPECT_EQ(line_.title, GetParam().line);
  Lines expected = GetParam().lines;
  expected.push_back("---");
  expected.push_back("Using 1235 MB on disk [disabled]");
  EXPECT_EQ(submenu().lines(), expected);
}

// The check mark belongs to the active model, so Balanced loses it where Compact is active.
// Missing or failed files offer a download, a running download offers nothing to choose, an active
// installed model offers only a re-download, and an inactive one can be used or deleted. Progress
// is rounded, not cut: 0.426 reads 43 %. With Compact installed the deletion counts Balanced's
// exclusive files; with Compact absent nothing is shared and the total is freed.
INSTANTIATE_TEST_SUITE_P(
    States, SpeechModelSubmenuTest,
    ::testing::Values(
        SubmenuCase{"notInTheInventory",
                    {},
                    balanced().id,
                    "Speech model: Balanced \u2014 not downloaded",
                    {"\u2713 " + header("not downloaded") + " [disabled]",
                     "  Download Balanced (" + balanced().sizeLabel() + ")"}},
        SubmenuCase{"downloading",
                    {{balanced().id, State::downloading(0.426)}},
                    balanced().id,
                    "Speech model: Balanced \u2014 downloading\u2026 43 %",
                    {"\u2713 " + header("downloading\u2026 43 %") + " [disabled]", "  Downloading\u2026 [disabled]"}},
        SubmenuCase{"failed",
                    {{balanced().id, State::failed("The connection was lost")}},
                    balanced().id,
                    "Speech model: Balanced \u2014 failed: The connection was lost",
                    {"\u2713 " + header("failed: The connection was lost") + " [disabled]",
                     "  Download Balanced (" + balanced().sizeLabel() + ")"}},
        // The unmeasured Compact model is never offered, even installed and active.
        SubmenuCase{"activeAndInstalled",
                    {{balanced().id, State::installed()}, {compact().id, State::installed()}},
                    balanced().id,
                    "Speech model: Balanced \u2014 ready",
                    {"\u2713 " + header("installed") + " [disabled]", "  Re-download Balanced"}},
        // Compact shares the folder: deleting Balanced frees its own encoder only.
        SubmenuCase{"installedBesideAnInstalledSibling",
                    {{balanced().id, State::installed()}, {compact().id, State::installed()}},
                    compact().id,
                    "Speech model: Compact \u2014 ready",
                    {header("installed") + " [disabled]", "  Use Balanced",
                     "  Delete Balanced (frees " + megabytes(exclusiveBytes(balanced())) + " MB)"}},
        SubmenuCase{"installedAlone",
                    {{balanced().id, State::installed()}},
                    compact().id,
                    "Speech model: Compact \u2014 not downloaded",
                    {header("installed") + " [disabled]", "  Use Balanced",
                     "  Delete Balanced (frees " + megabytes(balanced().totalBytes()) + " MB)"}}),
    CaseName());

TEST_F(SpeechModelMenuTest, ASecondDownloadWhileOneRunsIsIgnored) {
  show();
  submenu().item("Download Balanced (" + balanced().sizeLabel() + ")").choose();
  // Chosen again before the executor has run, so the guard has to be in place from the moment of
  // the first choice, not from when the download starts.
  submenu().item("Download Balanced (" + balanced().sizeLabel() + ")").choose();
  main_.runUntilIdle();
  EXPECT_EQ(store_.downloadsStarted.size(), 1u);
  EXPECT_TRUE(menu_->hasTaskFor(balanced().id));

  // A failed download ends its task; the next request starts a new one.
  store_.downloadFailure = "The connection was lost";
  main_.advanceBy(10s);
  main_.runUntilIdle();
  EXPECT_FALSE(menu_->hasTaskFor(balanced().id));
  submenu().item("Download Balanced (" + balanced().sizeLabel() + ")").choose();
  main_.runUntilIdle();
  EXPECT_EQ(store_.downloadsStarted.size(), 2u);
}

TEST_F(SpeechModelMenuTest, ReDownloadUseAndDeleteReachTheStoreAndTheSwitch) {
  store_.inventoryValue = ModelInventory{{{balanced().id, State::installed()}}, balanced().id};
  show();
  submenu().item("Re-download Balanced").choose();
  // The same one-task rule covers re-downloads: two choices, one call to the store.
  submenu().item("Re-download Balanced").choose();
  main_.runUntilIdle();
  EXPECT_EQ(store_.redownloads, 1);
  main_.advanceBy(10s);
  main_.runUntilIdle();
  // Success drops the task record just as failure does.
  EXPECT_FALSE(menu_->hasTaskFor(balanced().id));

  std::vector<SpeechModelID> switches;
  // The menu does not change the active model itself; it hands the chosen id to this callback.
  menu_->switchModel = [&](const SpeechModelID& id) { switches.push_back(id); };
  // With Compact active, Balanced becomes an inactive installed model, the state that offers Use
  // and Delete. The lines change only with the show() below.
  store_.inventoryValue.activeModel = compact().id;
  show();
  submenu().item("Use Balanced").choose();
  EXPECT_EQ(switches, std::vector<SpeechModelID>{balanced().id});

  store_.deletionFailure = "refused";
  // Matched by prefix because the title ends with the size to be freed.
  submenu().itemStartingWith("Delete Balanced").choose();
  main_.runUntilIdle();
  // A refused deletion still reaches the store exactly once, and its error does not escape the
  // task.
  EXPECT_EQ(store_.deletions, std::vector<SpeechModelID>{balanced().id});
}

TEST_F(SpeechModelMenuTest, ARebuildReplacesTheItemsAndATaskOutlivingTheMenuDoesNothing) {
  show();
  submenu().item("Download Balanced (" + balanced().sizeLabel() + ")").choose();
  main_.runUntilIdle();
  // Read after the download has started, so the difference below counts the second show() alone.
  const int rebuilds = submenu().rebuilds;
  show();
  EXPECT_EQ(submenu().rebuilds, rebuilds + 1);
  // Header, action, separator and disk usage: four entries, where appending to the old ones would
  // give eight.
  EXPECT_EQ(submenu().count(), 4u);
  // Drops the test's reference with the download in flight. Running on to the download's end then
  // resumes the task with no menu behind it.
  menu_.reset();
  main_.advanceBy(10s);
  main_.runUntilIdle();
  EXPECT_EQ(store_.downloadsStarted.size(), 1u);
}

}  // namespace
}  // namespace murmly
