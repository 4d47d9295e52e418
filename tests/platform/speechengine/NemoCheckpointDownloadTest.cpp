// The engine's download of a model made from a public NeMo checkpoint, over the loopback hub:
// progress through both halves, resumption after an interruption, retries, refusal of a damaged
// checkpoint with nothing installed, and the offline switch.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "TinyModel.h"
#include "platform/speechengine/CheckpointError.h"
#include "platform/speechengine/EngineNetwork.h"
#include "platform/speechengine/ModelDownloadError.h"
#include "platform/speechengine/ModelHubClient.h"
#include "support/Error.h"
#include "testsupport/LoopbackFileServer.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

using testing::LoopbackFileServer;
using testing::TemporaryDirectory;

// Describes the small checkpoint in the test data. The identifier and file name also form the
// request path that the tests expect at the server, and the architecture values replace the
// defaults of the full-size model.
NemoCheckpointSource tinySource() {
  NemoCheckpointSource source;
  source.hubIdentifier = "nvidia/tiny-parakeet";
  source.fileName = "tiny-parakeet.nemo";
  source.architecture.layers = 2;
  source.architecture.dModel = 32;
  source.architecture.heads = 2;
  source.architecture.vocabulary = 40;
  return source;
}

std::string fixtureBytes() {
  const auto bytes = testing::readFile(std::filesystem::path(MURMLY_SOURCE_DIR) /
                                       "tests/platform/speechengine/data/tiny-parakeet.nemo");
  return {bytes.begin(), bytes.end()};
}

// Gives each test its own hub folder, loopback server, client and empty models folder. The offline
// switch is global state shared with other tests: the constructor turns it off so that downloads
// can run, and the destructor turns it on again.
class NemoCheckpointDownloadTest : public ::testing::Test {
 protected:
  NemoCheckpointDownloadTest() {
    std::filesystem::create_directories(hubRoot);
    serveCheckpoint(fixtureBytes());
    setSpeechEngineOffline(false);
  }
  ~NemoCheckpointDownloadTest() override { setSpeechEngineOffline(true); }

  void serveCheckpoint(const std::string& bytes) { testing::writeFile(hubRoot / "tiny-parakeet.nemo", bytes.data(), bytes.size()); }

  // The mutex is needed because the interruption test reads the list while a download on another
  // thread is still appending to it.
  struct Reports {
    std::mutex mutex;
    std::vector<RepositoryDownloadProgress> list;
  };

  // Runs the whole download and conversion on the calling thread and lets its exceptions out.
  // Without a stop token the default one is used, which can never request a stop.
  void download(const char* variant, Reports* reports = nullptr, std::stop_token stop = {}) {
    auto progress = [reports](const RepositoryDownloadProgress& p) {
      if (!reports) return;
      std::lock_guard lock(reports->mutex);
      reports->list.push_back(p);
    };
    hub.downloadRepository(ModelRepository::forVersion(AsrModelVersion::parakeetTdt06bV3), modelsRoot, variant, {},
                           progress, std::move(stop));
  }

  std::filesystem::path folder() const { return modelsRoot / "parakeet-tdt-0.6b-v3"; }
  std::filesystem::path partial() const { return folder() / ".tiny-parakeet.nemo.partial"; }

  // Checks that neither variant is usable and that no directory ending in .partial is left behind.
  // A partial file is allowed, since resuming depends on it. The error_code overload makes a
  // missing folder an empty iteration instead of an exception.
  void expectNothingInstalled() {
    EXPECT_FALSE(ModelSet::isInstalled(folder(), EncoderVariant::balancedInt8));
    EXPECT_FALSE(ModelSet::isInstalled(folder(), EncoderVariant::compactInt4));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), error)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".partial") && entry.is_directory()) << entry.path();
    }
  }

  // Declaration order matters here: the two paths derive from the directory, the server needs
  // hubRoot, and the hub asks the server for its address. Destruction runs in reverse, so the
  // directory outlives its users.
  TemporaryDirectory directory;
  std::filesystem::path hubRoot = directory / "hub";
  std::filesystem::path modelsRoot = directory / "Models";
  LoopbackFileServer server{hubRoot};
  ModelHubClient hub{{server.baseAddress(), 4, std::chrono::milliseconds(1)}, tinySource()};
};

TEST_F(NemoCheckpointDownloadTest, DownloadsAndConvertsWithProgressThroughBothHalves) {
  Reports reports;
  download("int8", &reports);
  EXPECT_TRUE(ModelSet::isInstalled(folder(), EncoderVariant::balancedInt8));
  EXPECT_FALSE(ModelSet::isInstalled(folder(), EncoderVariant::compactInt4));
  EXPECT_FALSE(std::filesystem::exists(partial()));  // the checkpoint goes after the conversion
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/nvidia/tiny-parakeet/resolve/main/tiny-parakeet.nemo"}));
  ASSERT_FALSE(reports.list.empty());
  double last = 0;
  bool sawBytes = false, sawConversion = false;
  for (const auto& r : reports.list) {
    // The fraction covers both phases on one scale: fetching fills 0 to 0.5 and converting the
    // rest up to 1. It may repeat a value but never go back, even where the phase changes.
    EXPECT_GE(r.fraction, last);
    last = r.fraction;
    if (r.phase == RepositoryDownloadProgress::Phase::downloading) {
      EXPECT_LE(r.fraction, 0.5);
      // Requires a report strictly between the ends, so a single jump from 0 to 0.5 would not
      // count as progress.
      sawBytes = sawBytes || (r.fraction > 0 && r.fraction < 0.5);
    } else {
      EXPECT_GT(r.fraction, 0.5);
      sawConversion = sawConversion || r.fraction < 1;
    }
  }
  EXPECT_TRUE(sawBytes);
  EXPECT_TRUE(sawConversion);
  EXPECT_EQ(last, 1.0);

  // The other encoder needs the checkpoint again; once both are there nothing is fetched.
  download("int4");
  EXPECT_TRUE(ModelSet::isInstalled(folder(), EncoderVariant::compactInt4));
  EXPECT_EQ(server.requests().size(), 2u);
  download("int8");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(NemoCheckpointDownloadTest, AnInterruptedDownloadResumesWhereItStopped) {
  server.stall(".nemo");
  std::stop_source stop;
  std::exception_ptr failure;
  Reports first;
  std::thread worker([&] {
    try {
      download("int8", &first, stop.get_token());
    } catch (...) {
      // An exception that left the thread function would end the process, so it is stored and
      // rethrown on the test thread. The join below makes reading it safe without a lock.
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(server.waitUntilStalled());
  // The half the server sent may still be on its way through the socket: wait (bounded) until
  // the download has reported it written.
  const auto size = fixtureBytes().size();
  // Waits at most 1000 * 10 ms, about 10 seconds. Half the file is half of the download phase, so
  // the expected fraction is 0.5 * 0.5 = 0.25, and 0.249 leaves room for rounding. The inner block
  // frees the lock before sleeping so that the callback can add reports.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(first.mutex);
      if (!first.list.empty() && first.list.back().fraction >= 0.249) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  worker.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
  expectNothingInstalled();
  ASSERT_TRUE(std::filesystem::exists(partial()));
  // Cancelling must keep exactly the bytes received, as their count tells the next attempt where
  // to continue.
  EXPECT_EQ(std::filesystem::file_size(partial()), size / 2);

  server.release();
  Reports reports;
  download("int8", &reports);
  EXPECT_TRUE(ModelSet::isInstalled(folder(), EncoderVariant::balancedInt8));
  // The first byte report already stands at the half that was kept.
  const auto firstBytes = std::find_if(reports.list.begin(), reports.list.end(), [](const auto& r) { return r.fraction > 0; });
  ASSERT_NE(firstBytes, reports.list.end());
  EXPECT_GE(firstBytes->fraction, 0.24);
}

TEST_F(NemoCheckpointDownloadTest, TransientFailuresAreRetried) {
  server.failNext(".nemo", 2, 503);
  download("int8");
  EXPECT_TRUE(ModelSet::isInstalled(folder(), EncoderVariant::balancedInt8));
  // Two answers with status 503 and one that succeeds make three requests.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(NemoCheckpointDownloadTest, ADamagedCheckpointIsRefusedAndNothingIsInstalled) {
  const auto original = fixtureBytes();
  auto flipped = original;
  // Flips bits three quarters of the way in without changing the length, so the damage cannot be
  // noticed from the size and has to be caught by the checksum.
  flipped[original.size() * 3 / 4] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The truncated case serves a file that is itself only half as long. The transfer completes
  // normally, and the fault is found in the checkpoint, not in the connection.
  for (const auto& c : {Case{"truncated", original.substr(0, original.size() / 2), "is truncated"},
                        Case{"corrupt", flipped, "does not match its checksum"}}) {
    SCOPED_TRACE(c.name);
    serveCheckpoint(c.bytes);
    try {
      download("int8");
      ADD_FAILURE() << "the download succeeded";
    } catch (const CheckpointError& error) {
      const auto message = error.localizedDescription();
      EXPECT_NE(message.find("The downloaded tiny-parakeet.nemo was refused"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    expectNothingInstalled();
    // Unlike after a cancellation, the partial file must go: keeping it would let the next attempt
    // resume from refused bytes. The second case also relies on this, as it uses the same folder.
    EXPECT_FALSE(std::filesystem::exists(partial()));
  }
}

TEST_F(NemoCheckpointDownloadTest, TheOfflineSwitchBlocksTheDownload) {
  setSpeechEngineOffline(true);
  EXPECT_THROW(download("int8"), ModelDownloadError);
  // The refusal has to come before any side effect: no request reaches the server and not even the
  // model folder is created.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

}  // namespace
}  // namespace murmly
