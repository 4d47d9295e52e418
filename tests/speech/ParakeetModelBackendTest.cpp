/*
 * Exercises the model backend against a loopback server that hands out a generated tiny model, so
 * downloads, retries, cancellation and deletion touch real files and connections without leaving
 * the machine. Tasks are launched on a manual executor that the test thread pumps until they
 * finish, while the backend is handed a worker pool. The offline switch belongs to the whole
 * process, so the tests that depend on it enter offline mode first, and several check that it is
 * closed again afterwards. The remaining tests cover name mappings, progress arithmetic,
 * overlapping network lifts and the store that sits on the backend.
 */
#include "speech/ParakeetModelBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "platform/speechengine/EngineNetwork.h"
#include "platform/speechengine/ModelDownloadError.h"
#include "platform/speechengine/TinyModel.h"
#include "speech/DownloadProgressAggregator.h"
#include "speech/OnlineLift.h"
#include "speech/SpeechModelStore.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "support/WorkerPool.h"
#include "testsupport/LoopbackFileServer.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

using testing::LoopbackFileServer;
using testing::TemporaryDirectory;

bool anyRequestEndsWith(const std::vector<std::string>& requests, const std::string& suffix) {
  for (const auto& r : requests) {
    // The length test must come first: both sizes are unsigned, so a request shorter than the
    // suffix would make the subtraction wrap to a huge offset and compare() would throw.
    if (r.size() >= suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

std::size_t countEndingWith(const std::vector<std::string>& requests, const std::string& suffix) {
  std::size_t n = 0;
  // The && binds tighter than +=, so each request adds 0 or 1. Retries of one file appear as
  // separate requests, which is how the tests count attempts.
  for (const auto& r : requests) n += r.size() >= suffix.size() && r.ends_with(suffix);
  return n;
}

// Leftover temporary files ("." + name + suffix) anywhere below `folder`.
std::vector<std::string> hiddenFiles(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  // A folder that does not exist gives an empty list, since the iterator below would throw on it.
  // An empty answer therefore means "no leftovers", not "the folder is there".
  if (!std::filesystem::exists(folder, error)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Looks at the last path component alone, so a dot in a parent folder's name does not count.
    if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().string());
  }
  return found;
}

class ParakeetModelBackendTest : public ::testing::Test {
 protected:
  // The switch outlives a single test, so it is set again each time instead of relying on how the
  // previous test left it.
  void SetUp() override { ParakeetModelBackend::enterOfflineMode(); }

  // Each call gives a separate backend on the same folder, server and pool. The one-at-a-time test
  // needs exactly that: two instances that share nothing but those.
  ParakeetModelBackend makeBackend() {
    return ParakeetModelBackend(
        {directory / "Models", server.baseAddress(), std::chrono::milliseconds(1), &pool});
  }

  // Runs a download to its end on the test's main executor; answers its error, if any.
  std::exception_ptr download(ParakeetModelBackend& backend, const SpeechModelDescriptor& model, bool force = false) {
    // The executor runs work only while the test thread pumps it, so launching alone does not
    // finish the download. The 60 second limit turns a hang into a recorded failure.
    auto task = launch(main, backend.download(model, force, [this](double f) { record(f); }));
    EXPECT_TRUE(main.runUntil([&] { return task.isDone(); }, std::chrono::seconds(60)));
    // result() rethrows what ended the task, and catching everything lets a caller compare with
    // nullptr for success or inspect the error later.
    try {
      task.result();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Takes the lock because a progress report may arrive on another thread than the one that reads
  // the fractions.
  void record(double fraction) {
    std::lock_guard lock(mutex);
    fractions.push_back(fraction);
  }

  // Balanced and Compact share this folder and differ in their encoder file, so an action on one
  // model can affect whether the other counts as installed.
  std::filesystem::path folder() const { return directory / "Models" / "parakeet-tdt-0.6b-v3"; }

  TemporaryDirectory directory;
  LoopbackFileServer server{testing::tinyModelFolder()};
  ManualExecutor main;
  // Destroyed before `main`: its threads have finished posting to it by then.
  WorkerPool pool{"backend-test"};
  ScopedLogCapture capture;
  std::mutex mutex;
  std::vector<double> fractions;
};

TEST_F(ParakeetModelBackendTest, DownloadsTheRepositoryWithProgressThenDeleteFreesIt) {
  auto backend = makeBackend();
  const auto& balanced = SpeechModelDescriptor::balanced();
  // What a crashed earlier download left behind is cleared away.
  std::filesystem::create_directories(folder() / "Decoder.mlmodelc");
  // The name follows the dot-prefixed pattern that hiddenFiles() looks for, so the empty result
  // after the download covers this old leftover as well as anything the new download wrote.
  testing::writeFile(folder() / "Decoder.mlmodelc" / ".model.safetensors.a1B2c3", "part", 4);
  EXPECT_FALSE(backend.isInstalled(balanced));

  EXPECT_EQ(download(backend, balanced), nullptr);

  EXPECT_TRUE(backend.isInstalled(balanced));
  // The shared files are now on disk, yet Compact stays absent because its own encoder was not
  // fetched.
  EXPECT_FALSE(backend.isInstalled(SpeechModelDescriptor::compact()));
  const auto requests = server.requests();
  EXPECT_TRUE(anyRequestEndsWith(requests, "/murmly/parakeet-tdt-0.6b-v3-coreml/resolve/main/Encoder.mlmodelc/model.safetensors"));
  EXPECT_FALSE(anyRequestEndsWith(requests, "EncoderInt4.mlmodelc/model.safetensors"));
  EXPECT_TRUE(anyRequestEndsWith(requests, "/resolve/main/parakeet_vocab.json"));
  {
    std::lock_guard lock(mutex);
    // An assertion that stops the test here also keeps back() from being called on an empty
    // vector.
    ASSERT_FALSE(fractions.empty());
    for (double f : fractions) EXPECT_TRUE(f >= 0 && f <= 1) << f;
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  }
  EXPECT_TRUE(capture.contains(LogLevel::info, "Network lifted for downloading Balanced"));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Network closed again after downloading Balanced"));
  EXPECT_TRUE(capture.containsFragment(LogLevel::info, "Downloaded parakeet_vocab.json ("));
  EXPECT_TRUE(isSpeechEngineOffline());
  EXPECT_TRUE(hiddenFiles(folder()).empty());
  // A missing size becomes 0 and so fails the comparison, just as an empty folder would.
  EXPECT_GT(backend.bytesOnDisk(balanced).value_or(0), 0);

  // With false the whole folder goes, shared files included. With true, as
  // PresenceSizeAndDeletionOnDisk shows, just the files that belong to this model alone are
  // removed.
  backend.deleteModel(balanced, false);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_FALSE(backend.isInstalled(balanced));
}

TEST_F(ParakeetModelBackendTest, TheOfflineSwitchOpensNoConnectionAtAll) {
  // The client points at the running loopback server, so a request that slipped past the switch
  // would succeed in connecting and show up in server.requests() below.
  ModelHubClient hub({server.baseAddress(), 4, std::chrono::milliseconds(1)});
  ASSERT_TRUE(isSpeechEngineOffline());
  const auto repository = ModelRepository::forVersion(AsrModelVersion::parakeetTdt06bV3);
  EXPECT_THROW(hub.downloadRepository(repository, directory.path(), "int8", {}, {}, {}), ModelDownloadError);
  EXPECT_THROW(hub.fetchFile(hub.fileAddress(repository.hubIdentifier, "parakeet_vocab.json"), "vocab", 4,
                             std::chrono::milliseconds(1), {}),
               ModelDownloadError);
  EXPECT_THROW(hub.fetchToFile(server.baseAddress() + "/x", directory / "x", {}, {}), ModelDownloadError);
  // A load never fetches: a missing model fails to load while offline, and still nothing was asked.
  auto backend = makeBackend();
  auto load = launch(main, backend.load(SpeechModelDescriptor::balanced()));
  ASSERT_TRUE(main.runUntil([&] { return load.isDone(); }));
  EXPECT_ANY_THROW(load.result());
  EXPECT_TRUE(server.requests().empty());
  // The hub client was given directory.path() itself as its target, not the Models folder beneath
  // it, so this is where a download that got too far would have left its folder.
  EXPECT_FALSE(std::filesystem::exists(directory / "parakeet-tdt-0.6b-v3"));
}

TEST_F(ParakeetModelBackendTest, TransientFailuresAreRetriedPermanentOnesAreNot) {
  // `failures` is how many answers the server spoils, while `vocabularyRequests` counts every
  // attempt, spoiled or not. Three failures followed by a success make 4 requests; four failures
  // also make 4, because no fifth attempt follows.
  struct Case {
    const char* name;
    int failures;
    int status;
    bool succeeds;
    std::size_t vocabularyRequests;
  };
  const Case cases[] = {
      {"three 503 answers, the fourth attempt succeeds", 3, 503, true, 4},
      {"four 503 answers exhaust the attempts", 4, 503, false, 4},
      {"404 is not retried", 4, 404, false, 1},
      {"429 is retried", 1, 429, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root and server, so neither installed files nor request counts carry
    // over. The pool, the executor and the recorded fractions still come from the fixture.
    TemporaryDirectory root;
    LoopbackFileServer fresh(testing::tinyModelFolder());
    ParakeetModelBackend backend({root / "Models", fresh.baseAddress(), std::chrono::milliseconds(1), &pool});
    // The vocabulary alone is made to fail; the model files arrive normally. For 404 four failures
    // are scripted but one is used up, which is what separates a permanent error from a transient
    // one.
    fresh.failNext("parakeet_vocab.json", c.failures, c.status);
    const auto error = download(backend, SpeechModelDescriptor::compact());
    EXPECT_EQ(error == nullptr, c.succeeds);
    EXPECT_EQ(countEndingWith(fresh.requests(), "parakeet_vocab.json"), c.vocabularyRequests);
    EXPECT_EQ(backend.isInstalled(SpeechModelDescriptor::compact()), c.succeeds);
    if (!c.succeeds) {
      // The failed vocabulary still counts as prepared, so the last report is the full second half.
      std::lock_guard lock(mutex);
      ASSERT_FALSE(fractions.empty());
      EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    }
    // The lock in the block above has ended with its scope, which matters because std::mutex may
    // not be locked twice by one thread. Clearing keeps the next case from reading this case's
    // last fraction.
    std::lock_guard lock(mutex);
    fractions.clear();
  }
}

TEST_F(ParakeetModelBackendTest, AnInterruptedFileIsNeverCommitted) {
  auto backend = makeBackend();
  // Every attempt at this file is cut short, so the 4 requests counted below are the full set of
  // attempts before the download gives up with an error.
  server.truncate("Decoder.mlmodelc/model.safetensors");
  const auto error = download(backend, SpeechModelDescriptor::balanced());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(countEndingWith(server.requests(), "Decoder.mlmodelc/model.safetensors"), 4u);
  // The final name must not appear, since presence on disk is what makes a model count as
  // installed. The hidden-file check below covers the partial data under its temporary name.
  EXPECT_FALSE(std::filesystem::exists(folder() / "Decoder.mlmodelc" / "model.safetensors"));
  EXPECT_FALSE(backend.isInstalled(SpeechModelDescriptor::balanced()));
  EXPECT_TRUE(hiddenFiles(folder()).empty());
  EXPECT_TRUE(isSpeechEngineOffline());
  // The lift has to be given back on the failing path too; a depth left at 1 would keep the
  // process online for whatever runs next.
  EXPECT_EQ(OnlineLift::shared().depth(), 0);
}

TEST_F(ParakeetModelBackendTest, CancellingStopsTheTransferPromptlyAndCommitsNothing) {
  auto backend = makeBackend();
  server.stall("Encoder.mlmodelc/model.safetensors");
  auto task = launch(main, backend.download(SpeechModelDescriptor::balanced(), false, {}));
  // Waiting until the server has stalled makes sure the cancel lands in the middle of a transfer,
  // not before the connection is opened.
  ASSERT_TRUE(main.runUntil([&] { return server.waitUntilStalled(); }));
  task.cancel();
  // The server is not released in this test, so the task cannot end by the file arriving. Ten
  // seconds is the bound for "promptly".
  ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }, std::chrono::seconds(10)));
  // Just CancellationError is swallowed. Another exception type would leave the test body and be
  // reported by gtest as a failure.
  try {
    task.result();
    ADD_FAILURE() << "a cancelled download succeeded";
  } catch (const CancellationError&) {
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "Encoder.mlmodelc" / "model.safetensors"));
  EXPECT_TRUE(hiddenFiles(folder()).empty());
  EXPECT_FALSE(backend.isInstalled(SpeechModelDescriptor::balanced()));
  EXPECT_TRUE(isSpeechEngineOffline());
}

TEST_F(ParakeetModelBackendTest, DownloadsOfOneFolderRunOneAtATime) {
  auto first = makeBackend();
  // A second instance, so the ordering cannot rest on state held inside one backend object.
  auto second = makeBackend();
  server.stall("Encoder.mlmodelc/model.safetensors");
  auto balanced = launch(main, first.download(SpeechModelDescriptor::balanced(), false, {}));
  ASSERT_TRUE(main.runUntil([&] { return server.waitUntilStalled(); }));
  // Forced on purpose: a forced download starts by removing the folder, which would pull files
  // from under the stalled one if it did not wait.
  auto compact = launch(main, second.download(SpeechModelDescriptor::compact(), true, {}));
  // Lets the second download run as far as it can. The request count taken next is then the
  // boundary between before and after the release.
  main.runUntilIdle();
  const auto whileStalled = server.requests().size();
  // The forced compact download neither removed the folder nor fetched anything meanwhile.
  EXPECT_TRUE(std::filesystem::exists(folder() / "Preprocessor.mlmodelc" / "config.json"));
  server.release();
  ASSERT_TRUE(main.runUntil([&] { return balanced.isDone() && compact.isDone(); }, std::chrono::seconds(60)));
  EXPECT_NO_THROW(balanced.result());  // the dropped transfer was retried
  EXPECT_NO_THROW(compact.result());
  const auto requests = server.requests();
  // The first `whileStalled` entries are the requests that arrived before the release, so an
  // EncoderInt4 request among them would mean the second download had overtaken the first.
  for (std::size_t i = 0; i < whileStalled; ++i) EXPECT_FALSE(requests[i].ends_with("EncoderInt4.mlmodelc/config.json"));
  // Compact is the one to check, because its forced download went last and cleared the shared
  // folder before filling it.
  EXPECT_TRUE(first.isInstalled(SpeechModelDescriptor::compact()));
}

TEST_F(ParakeetModelBackendTest, AForcedDownloadRemovesTheWholeFolderSiblingIncluded) {
  std::filesystem::create_directories(folder().parent_path());
  // The generated model holds both encoders, which is why Compact counts as installed before the
  // forced Balanced download and no longer does after it.
  testing::copyModel(testing::tinyModelFolder(), folder());
  auto backend = makeBackend();
  ASSERT_TRUE(backend.isInstalled(SpeechModelDescriptor::compact()));
  EXPECT_EQ(download(backend, SpeechModelDescriptor::balanced(), true), nullptr);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Forced re-download: removed " + folder().string()));
  EXPECT_TRUE(backend.isInstalled(SpeechModelDescriptor::balanced()));
  EXPECT_FALSE(backend.isInstalled(SpeechModelDescriptor::compact()));
}

TEST_F(ParakeetModelBackendTest, PresenceSizeAndDeletionOnDisk) {
  auto backend = makeBackend();
  const auto& balanced = SpeechModelDescriptor::balanced();
  const auto& compact = SpeechModelDescriptor::compact();
  EXPECT_NO_THROW(backend.deleteModel(balanced, false));  // no folder: nothing to do
  EXPECT_FALSE(backend.bytesOnDisk(balanced).has_value());
  std::filesystem::create_directories(folder());
  // An existing but empty folder has size 0, while a missing one has no size at all; callers can
  // tell the two apart.
  EXPECT_EQ(backend.bytesOnDisk(balanced), 0);
  // remove() deletes a directory only when it is empty, which holds here, and the copy below then
  // starts without a destination folder.
  std::filesystem::remove(folder());
  std::filesystem::create_directories(folder().parent_path());
  testing::copyModel(testing::tinyModelFolder(), folder());
  EXPECT_TRUE(backend.isInstalled(balanced));
  std::filesystem::remove(folder() / "parakeet_vocab.json");
  EXPECT_FALSE(backend.isInstalled(balanced));  // all model files but no vocabulary
  testing::copyModel(testing::tinyModelFolder() / "parakeet_vocab.json", folder() / "parakeet_vocab.json");
  // Removes EncoderInt4.mlmodelc and leaves the shared files, so Balanced stays usable.
  backend.deleteModel(compact, true);
  EXPECT_FALSE(std::filesystem::exists(folder() / "EncoderInt4.mlmodelc"));
  EXPECT_TRUE(backend.isInstalled(balanced));
  EXPECT_NO_THROW(backend.deleteModel(compact, true));  // the exclusive file is already gone
  // The engine path ends in the repository name with its "-coreml" suffix, whereas the files lie
  // in the folder without it. The two must not be mixed up when building paths.
  EXPECT_EQ(backend.enginePath(balanced), directory / "Models" / "parakeet-tdt-0.6b-v3-coreml");
}

TEST(ParakeetModelBackendMapping, VersionsRepositoriesVariantsAndPlans) {
  const auto& compact = SpeechModelDescriptor::compact();
  EXPECT_EQ(ParakeetModelBackend::engineRepository(ParakeetCheckpoint::v3).name, "parakeet-tdt-0.6b-v3-coreml");
  EXPECT_EQ(ParakeetModelBackend::engineRepository(ParakeetCheckpoint::v3).folderName, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(ParakeetModelBackend::downloadVariant(compact), "int4");
  auto v2 = compact;
  v2.checkpoint = ParakeetCheckpoint::v2;
  // The variant follows the checkpoint as well as the model: the same Compact descriptor has
  // "int4" under v3 and none under v2.
  EXPECT_EQ(ParakeetModelBackend::downloadVariant(v2), std::nullopt);
  using Plan = std::vector<std::pair<std::string, ComputeUnits>>;
  // The plan is compared as a sequence, so the order of the parts is fixed too. The joint file
  // comes last, which the back() check on the v2 plan relies on.
  EXPECT_EQ(ParakeetModelBackend::computeUnitsPlan(compact),
            (Plan{{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly},
                  {"EncoderInt4.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
                  {"Decoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
                  {"JointDecisionv3.mlmodelc", ComputeUnits::cpuAndNeuralEngine}}));
  EXPECT_EQ(ParakeetModelBackend::computeUnitsPlan(v2).back().first, "JointDecision.mlmodelc");
}

TEST(DownloadProgressAggregatorTest, HalvesWeightedByBytes) {
  const auto& balanced = SpeechModelDescriptor::balanced();
  std::vector<double> reports;
  ProgressBox box(balanced, [&](double f) { reports.push_back(f); });
  box.engineDownloadProgress(0.25);  // the engine's download phase runs 0 to 0.5
  EXPECT_DOUBLE_EQ(reports.back(), 0.25);
  // NaN and out-of-range values must land on an end of the range, so that a progress display is
  // not handed something it cannot draw.
  for (double bad : std::initializer_list<double>{std::nan(""), -1.0, -INFINITY, INFINITY}) {
    box.engineDownloadProgress(bad);
    EXPECT_TRUE(reports.back() == 0 || reports.back() == 1) << bad;
  }
  box.engineDownloadProgress(std::nan(""));
  EXPECT_EQ(reports.back(), 0.0);
  // Puts the download half at its full 0.5 again, so that the next report shows the second half on
  // its own.
  box.engineDownloadProgress(0.5);
  box.markCompiled("Encoder.mlmodelc");
  // The encoder holds 446150618 of 483105645 bytes, about 0.9235 of the total. Half of that added
  // to 0.5 gives about 0.962 from this single file.
  EXPECT_NEAR(reports.back(), 0.5 + 0.5 * 446150618.0 / 483105645.0, 1e-12);
  box.markCompiled("not a catalogue file");
  EXPECT_NEAR(reports.back(), 0.5 + 0.5 * 446150618.0 / 483105645.0, 1e-12);

  auto empty = balanced;
  for (auto& [name, bytes] : empty.artifactBytes) bytes = 0;
  // With all sizes zero the total is zero, and a plain division would give 0/0, which is NaN. The
  // added entry gives the check a known key, and its weight must be 0.
  empty.artifactBytes["a"] = 0;
  DownloadProgressAggregator zero(empty);
  EXPECT_EQ(zero.weights.at("a"), 0.0);
}

TEST(OnlineLiftTest, OverlappingDownloadsKeepTheEngineOnlineUntilTheLastEnds) {
  ParakeetModelBackend::enterOfflineMode();
  ScopedLogCapture capture;
  // The lift is shared by the whole process, so each lift here needs its release or later tests
  // would start online. The depth goes 1, 2, 1, 0, and just the first and last steps change the
  // switch and write a log line.
  auto& lift = OnlineLift::shared();
  lift.lift("downloading Balanced");
  EXPECT_FALSE(isSpeechEngineOffline());
  lift.lift("downloading Compact");
  lift.release("downloading Balanced");
  EXPECT_FALSE(isSpeechEngineOffline());
  lift.release("downloading Compact");
  EXPECT_TRUE(isSpeechEngineOffline());
  const auto lines = capture.messages("modelstore");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Network lifted for"); }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Network closed again"); }), 1);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Network lifted for downloading Balanced"));
  // The closing line names the reason of the release that reached zero, not that of the lift that
  // opened the network.
  EXPECT_TRUE(capture.contains(LogLevel::info, "Network closed again after downloading Compact"));
}

// The store over the real backend and the loopback hub.
class StoreDownloadTest : public ::testing::Test {
 protected:
  StoreDownloadTest() {
    ParakeetModelBackend::enterOfflineMode();
    backend = std::make_shared<ParakeetModelBackend>(ParakeetModelBackend::Options{
        directory / "Models", server.baseAddress(), std::chrono::milliseconds(1), &pool});
    store = SpeechModelStore::create(main, backend, SpeechModelDescriptor::catalog(),
                                     SpeechModelSelectionStore(defaults, HardwareProfile{}));
    // Registered before refresh(), so that a change the refresh reports is recorded as well.
    store->setDidChange([this](const ModelStoreSnapshot& snapshot) { snapshots.push_back(snapshot); });
    store->refresh();
  }

  // Members are destroyed in reverse order, so the store and backend pointers are released before
  // the pool, executor, server and folder that they were built with.
  TemporaryDirectory directory;
  LoopbackFileServer server{testing::tinyModelFolder()};
  ManualExecutor main;
  WorkerPool pool{"store-test"};
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<ParakeetModelBackend> backend;
  std::shared_ptr<SpeechModelStore> store;
  std::vector<ModelStoreSnapshot> snapshots;
};

TEST_F(StoreDownloadTest, DownloadsWithProgressThenDeletionFreesTheFolder) {
  const SpeechModelID compact = SpeechModelDescriptor::compact().id;
  auto download = launch(main, store->download(compact));
  ASSERT_TRUE(main.runUntil([&] { return download.isDone(); }, std::chrono::seconds(60)));
  EXPECT_NO_THROW(download.result());
  EXPECT_EQ(store->inventory().state(compact), ModelInventory::InstallationState::installed());
  std::vector<double> fractions;
  for (const auto& s : snapshots) {
    const auto state = s.inventory.state(compact);
    // Snapshots in other states are skipped, since a fraction belongs to a running download.
    if (state.kind() == ModelInventory::InstallationState::Kind::downloading) fractions.push_back(state.fraction());
  }
  ASSERT_GT(fractions.size(), 2u);
  EXPECT_EQ(fractions.front(), 0.0);
  // Past 0.5 the progress can no longer come from the download half alone, so the preparing half
  // was reported too.
  EXPECT_GT(fractions.back(), 0.5);
  EXPECT_GT(store->diskUsageBytes(), 0);

  auto deletion = launch(main, store->deleteModel(compact));
  ASSERT_TRUE(main.runUntil([&] { return deletion.isDone(); }));
  EXPECT_NO_THROW(deletion.result());
  EXPECT_FALSE(std::filesystem::exists(directory / "Models" / "parakeet-tdt-0.6b-v3"));
  EXPECT_EQ(store->inventory().state(compact), ModelInventory::InstallationState::absent());
  EXPECT_EQ(store->diskUsageBytes(), 0);
}

TEST_F(StoreDownloadTest, DeletingADownloadStopsItAndLeavesNothingThatCountsAsInstalled) {
  const SpeechModelID compact = SpeechModelDescriptor::compact().id;
  server.stall("EncoderInt4.mlmodelc/model.safetensors");
  auto download = launch(main, store->download(compact));
  ASSERT_TRUE(main.runUntil([&] { return server.waitUntilStalled(); }));
  auto deletion = launch(main, store->deleteModel(compact));
  // Both tasks are pumped together: the deletion has to stop the running download, which in turn
  // needs the executor to unwind. The stalled server is not released, so cancellation is what ends
  // it.
  ASSERT_TRUE(main.runUntil([&] { return deletion.isDone() && download.isDone(); }, std::chrono::seconds(20)));
  EXPECT_NO_THROW(deletion.result());
  // The two callers see different outcomes: the deletion succeeds, while the download it
  // interrupted ends as cancelled.
  EXPECT_THROW(download.result(), CancellationError);
  EXPECT_FALSE(backend->isInstalled(SpeechModelDescriptor::compact()));
  EXPECT_FALSE(std::filesystem::exists(directory / "Models" / "parakeet-tdt-0.6b-v3"));
  EXPECT_TRUE(isSpeechEngineOffline());
}

}  // namespace
}  // namespace murmly
