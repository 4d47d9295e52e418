/*
 * Drives the model store through downloads, deletions, selection and refreshes against a fake
 * backend and a hand-run executor. A test starts an operation, which runs until it waits for the
 * backend, then ends the download with succeed(), fail() or stopCancelled() and runs the executor
 * again. Results show up in the task, the inventory, the published snapshots and the log. No state
 * change from the backend can be expected before the executor has run.
 */
#include "speech/SpeechModelStore.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/MurmlyError.h"
#include "speech/StubModelStore.h"
#include "speech/models/ModelDeletionError.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "FakeModelBackend.h"

namespace murmly {
namespace {

using State = ModelInventory::InstallationState;
const SpeechModelID kBalanced{"parakeet-v3-int8"};
const SpeechModelID kCompact{"parakeet-v3-int4"};

class SpeechModelStoreTest : public ::testing::Test {
 protected:
  // Nothing is stored in defaults, so Balanced is the active model at the start of each test. The
  // callback records each published snapshot, which lets tests count notifications as well as read
  // them.
  SpeechModelStoreTest() {
    store = SpeechModelStore::create(main, backend, SpeechModelDescriptor::catalog(),
                                     SpeechModelSelectionStore(defaults, HardwareProfile{}));
    store->setDidChange([this](const ModelStoreSnapshot& s) { snapshots.push_back(s); });
  }

  // Runs the task as far as it can go without the backend. A returned task may therefore be
  // finished, as with a refusal, or still waiting for its download to end.
  template <class T>
  Task<T> start(Task<T> task) {
    auto launched = launch(main, std::move(task));
    main.runUntilIdle();
    return launched;
  }

  // result() rethrows the task's error, which becomes its localized text here. An empty string
  // means the task succeeded, so call this on a finished task.
  static std::string errorText(const Task<void>& task) {
    try {
      task.result();
    } catch (const std::exception& error) {
      return localizedDescription(error);
    }
    return "";
  }

  // Declared first and so destroyed last: the store is created with this executor and must not
  // outlive it within the fixture.
  ManualExecutor main;
  std::shared_ptr<testing::FakeModelBackend> backend = std::make_shared<testing::FakeModelBackend>();
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<SpeechModelStore> store;
  std::vector<ModelStoreSnapshot> snapshots;
  ScopedLogCapture capture;
};

TEST_F(SpeechModelStoreTest, RefreshPublishesOnlyChangesAndKeepsFailures) {
  store->refresh();
  // The first refresh publishes even though no model is installed, as the inventory moves from its
  // initial state to what the backend reports.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(store->inventory().state(kBalanced), State::absent());
  store->refresh();
  EXPECT_EQ(snapshots.size(), 1u);  // nothing changed, nothing published
  backend->installed.insert(kBalanced.rawValue);
  store->refresh();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots.back().availability, ModelAvailability::ready());

  auto failing = start(store->download(kCompact));
  backend->fail(0, MurmlyError::generic("boom"));
  main.runUntilIdle();
  EXPECT_EQ(store->inventory().state(kCompact).kind(), State::Kind::failed);
  // The backend still has no files for Compact, but a refresh must not turn the failure into a
  // plain "absent", or its message would be lost.
  store->refresh();
  EXPECT_EQ(store->inventory().state(kCompact).kind(), State::Kind::failed);
}

TEST_F(SpeechModelStoreTest, ConcurrentDownloadsOfOneModelJoinAndShareTheOutcome) {
  auto first = start(store->download(kCompact));
  auto second = start(store->download(kCompact));
  // Two calls, one transfer: the second caller waits for the download already running and later
  // receives the same error.
  ASSERT_EQ(backend->downloads.size(), 1u);
  EXPECT_EQ(store->inventory().state(kCompact), State::downloading(0));
  backend->fail(0, MurmlyError::generic("network down"));
  main.runUntilIdle();
  ASSERT_TRUE(first.isDone() && second.isDone());
  EXPECT_EQ(errorText(first), errorText(second));
  EXPECT_FALSE(errorText(first).empty());
  EXPECT_TRUE(capture.containsFragment(LogLevel::error, "Download of Compact failed: "));
  // The text kept in the inventory is the same one the callers get from their tasks.
  EXPECT_EQ(store->inventory().state(kCompact), State::failed(errorText(first)));
}

TEST_F(SpeechModelStoreTest, DownloadEndings) {
  struct Case {
    const char* name;
    bool installedBefore;
    bool filesAfter;
    State expected;
    std::size_t backendCalls;
  };
  const Case cases[] = {
      {"already installed: nothing fetched", true, true, State::installed(), 0},
      {"files present after the download", false, true, State::installed(), 1},
      {"files missing after a successful download", false, false,
       State::failed("Download finished but the model files are missing"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the backend but not the store. In the second round the inventory still says installed
    // from the first, and the download must run all the same, so the decision rests on the
    // backend's files and not on the remembered state.
    backend->installed.clear();
    // Makes index 0 below refer to this round's download.
    backend->downloads.clear();
    if (c.installedBefore) backend->installed.insert(kCompact.rawValue);
    auto task = start(store->download(kCompact));
    EXPECT_EQ(backend->downloads.size(), c.backendCalls);
    if (c.backendCalls) backend->succeed(0, c.filesAfter);
    main.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    // Holds for the missing files as well: that ending is reported through the failed state, not
    // as an exception from the task.
    EXPECT_NO_THROW(task.result());
    EXPECT_EQ(store->inventory().state(kCompact), c.expected);
  }
  // An id outside the catalogue is logged and the task completes without an error, so the log is
  // where the caller's mistake shows.
  auto unknown = start(store->download(SpeechModelID{"whisper"}));
  EXPECT_NO_THROW(unknown.result());
  EXPECT_TRUE(capture.contains(LogLevel::error, "Download requested for an unknown model id whisper"));
}

TEST_F(SpeechModelStoreTest, ProgressIsClampedNaNIsZeroAndLateReportsAreDropped) {
  auto task = start(store->download(kBalanced));
  // Keeps hold of the callback so that it can still be called after the download has ended.
  auto& progress = backend->downloads.at(0)->progress;
  // Each pair is the reported and the shown fraction: -0.5 is raised to 0 and 1.5 cut to 1. NaN
  // needs a rule of its own, since every ordered comparison with it is false and a plain clamp may
  // let it through.
  const std::pair<double, double> reports[] = {{0.25, 0.25}, {-0.5, 0}, {1.5, 1}, {std::nan(""), 0}, {0.5, 0.5}};
  for (const auto& [reported, shown] : reports) {
    progress(reported);
    main.runUntilIdle();
    EXPECT_EQ(store->inventory().state(kBalanced), State::downloading(shown)) << reported;
  }
  EXPECT_EQ(store->availability().statusLine("Balanced"), "Speech model: Balanced — downloading… 50 %");
  backend->succeed(0);
  main.runUntilIdle();
  // A report that arrives after the end must be dropped. Applied, it would turn the installed
  // model back into a downloading one.
  progress(0.75);
  main.runUntilIdle();
  EXPECT_EQ(store->inventory().state(kBalanced), State::installed());
}

TEST_F(SpeechModelStoreTest, RedownloadJoinsARunningDownloadAndRefreshesTheSiblingAfterwards) {
  backend->installed = {kBalanced.rawValue, kCompact.rawValue};
  store->refresh();
  // redownload() takes no id and works on the active model, Balanced here. It fetches although the
  // files are installed, and tells the backend so through the force flag.
  auto forced = start(store->redownload());
  ASSERT_EQ(backend->downloads.size(), 1u);
  EXPECT_TRUE(backend->downloads[0]->force);
  auto joined = start(store->redownload());
  EXPECT_EQ(backend->downloads.size(), 1u);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Re-download requested while a download is already running; joining it"));
  backend->succeed(0);
  main.runUntilIdle();
  EXPECT_TRUE(forced.isDone() && joined.isDone());
  EXPECT_EQ(store->inventory().state(kBalanced), State::installed());
  // The forced download removed the shared folder with Compact's encoder in it.
  EXPECT_EQ(store->inventory().state(kCompact), State::absent());
}

TEST_F(SpeechModelStoreTest, DeletingADownloadingModelCancelsWaitsThenRemovesThePartialFiles) {
  // Balanced is already active. The call spells out the premise that Compact may be deleted
  // because it is not in use.
  store->select(kBalanced);
  auto download = start(store->download(kCompact));
  auto deletion = start(store->deleteModel(kCompact));
  EXPECT_TRUE(backend->downloads[0]->cancelRequested);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Cancelling the in-flight download of Compact before deleting it"));
  // The inventory drops the model as soon as the cancellation is requested, before the backend has
  // stopped.
  EXPECT_EQ(store->inventory().state(kCompact), State::absent());
  // Nothing is removed while the cancelled download may still write.
  EXPECT_FALSE(deletion.isDone());
  EXPECT_TRUE(backend->deletions.empty());
  // The backend confirms that the cancelled download has ended. This is what releases the waiting
  // deletion.
  backend->stopCancelled(0);
  main.runUntilIdle();
  ASSERT_TRUE(deletion.isDone());
  EXPECT_NO_THROW(deletion.result());
  ASSERT_EQ(backend->deletions.size(), 1u);
  // The flag tells the backend whether to keep the shared artifacts. No sibling is installed here,
  // so it is false and the whole directory goes.
  EXPECT_EQ(backend->deletions[0], std::make_pair(kCompact.rawValue, false));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Deleted Compact and its directory"));
  ASSERT_TRUE(download.isDone());
  // Whoever waited for the download learns of the cancellation as an exception, while the deletion
  // itself succeeds.
  EXPECT_THROW(download.result(), CancellationError);
  EXPECT_EQ(store->inventory().state(kCompact), State::absent());
}

TEST_F(SpeechModelStoreTest, AStaleDownloadLeavesTheNewerOneAlone) {
  auto first = start(store->download(kCompact));
  auto deletion = start(store->deleteModel(kCompact));
  // This request must not join the first download, which is already cancelled. It gets a transfer
  // of its own, hence two entries in the backend.
  auto second = start(store->download(kCompact));  // a new request while the deletion waits
  ASSERT_EQ(backend->downloads.size(), 2u);
  backend->stopCancelled(0);  // the first download ends late
  main.runUntilIdle();
  // The late end of the first download must clear neither the record nor the state of the second,
  // although both carry the same model id.
  EXPECT_TRUE(store->isDownloading(kCompact));
  EXPECT_EQ(store->inventory().state(kCompact), State::downloading(0));
  // The deletion does not remove files the newer download is writing.
  EXPECT_TRUE(backend->deletions.empty());
  // With a newer download in charge, the waiting deletion gives up with an error and removes
  // nothing.
  EXPECT_EQ(errorText(deletion), "Compact is not installed");
  backend->downloads[1]->progress(0.5);
  main.runUntilIdle();
  EXPECT_EQ(store->inventory().state(kCompact), State::downloading(0.5));
  backend->succeed(1);
  main.runUntilIdle();
  EXPECT_EQ(store->inventory().state(kCompact), State::installed());
  EXPECT_NO_THROW(second.result());
}

TEST_F(SpeechModelStoreTest, DeletionRefusalsAndSiblings) {
  backend->installed = {kBalanced.rawValue, kCompact.rawValue};
  store->refresh();
  auto active = start(store->deleteModel(kBalanced));
  EXPECT_EQ(errorText(active), "Balanced is the model in use");
  auto unknown = start(store->deleteModel(SpeechModelID{"x"}));
  // No catalogue entry supplies a name for this id, so the message shows the raw id.
  EXPECT_EQ(errorText(unknown), "x is not installed");
  auto compact = start(store->deleteModel(kCompact));
  EXPECT_NO_THROW(compact.result());
  // Balanced is still installed and needs the shared artifacts, so the flag is true and Compact
  // loses just its own files.
  EXPECT_EQ(backend->deletions.back(), std::make_pair(kCompact.rawValue, true));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Deleted Compact (kept the shared artifacts a sibling needs)"));
  EXPECT_EQ(store->inventory().state(kBalanced), State::installed());
  EXPECT_EQ(store->inventory().state(kCompact), State::absent());

  // The active model while it downloads: cancelled first, then refused.
  backend->installed.clear();
  auto download = start(store->download(kBalanced));
  // Being active does not stop the cancellation. The refusal comes after the download has ended,
  // so the task has to be released by the backend first.
  auto refused = start(store->deleteModel(kBalanced));
  backend->stopCancelled(backend->downloads.size() - 1);
  main.runUntilIdle();
  EXPECT_EQ(errorText(refused), "Balanced is the model in use");
}

TEST_F(SpeechModelStoreTest, SelectPersistsAndPublishesOnlyAChange) {
  // Selecting the model that is already active neither publishes nor writes, so the defaults keep
  // no stored value and the choice stays with the default rule.
  store->select(kBalanced);
  EXPECT_TRUE(snapshots.empty());
  EXPECT_FALSE(defaults.hasStoredValue("speechModel.activeID"));
  store->select(SpeechModelID{"nope"});
  EXPECT_TRUE(capture.contains(LogLevel::error, "Ignoring a selection of the unknown model id nope"));
  store->select(kCompact);
  EXPECT_EQ(defaults.stringForKey("speechModel.activeID"), "parakeet-v3-int4");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].activeModel, kCompact);
  // Availability describes the active model, so it changes with the selection even though no file
  // did.
  EXPECT_EQ(snapshots[0].availability, ModelAvailability::absent());
  EXPECT_EQ(store->activeModelName(), "Compact");
}

TEST_F(SpeechModelStoreTest, DiskUsageCountsTheSharedFolderOnce) {
  EXPECT_EQ(store->diskUsageBytes(), 0);
  backend->folderBytes["parakeet-tdt-0.6b-v3"] = 1234;
  // Both catalogue models live in this one folder. Adding it up per model would give 2468.
  EXPECT_EQ(store->diskUsageBytes(), 1234);
}

// The stub accepts a selection but never calls the observer. Compact is missing from its
// inventory, which reads as absent, and the download finishes without changing that.
TEST(StubModelStoreTest, DoesNothingAndSucceeds) {
  ManualExecutor main;
  StubModelStore stub(ModelInventory{{{kBalanced, State::installed()}}, kBalanced});
  int calls = 0;
  stub.setDidChange([&](const ModelStoreSnapshot&) { ++calls; });
  stub.select(kCompact);
  EXPECT_EQ(stub.activeModel(), kCompact);
  EXPECT_EQ(stub.availability(), ModelAvailability::absent());
  auto task = launch(main, stub.download(kCompact));
  main.runUntilIdle();
  EXPECT_NO_THROW(task.result());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stub.diskUsageBytes(), 0);
}

}  // namespace
}  // namespace murmly
