#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/AudioEngineController.h"
#include "audio/FakeAudioSystem.h"
#include "pipeline/MurmlyError.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

// Prepares (unless skipped) and starts for the generation read now, launched on `main`;
// answers the task.
Task<void> startOn(Executor& main, std::shared_ptr<AudioEngineController> controller, std::string uid = "",
                   bool withPrepare = true) {
  const std::uint64_t generation = controller->generation();
  auto profiler = std::make_shared<WarmupProfiler>();
  auto body = [c = std::move(controller), generation, uid = std::move(uid), profiler, withPrepare]() -> Task<void> {
    if (withPrepare) co_await c->prepare(generation, uid, profiler);
    co_await c->startIO(generation, profiler);
  };
  return launch(main, body);
}

// The main thread and the engine queue on virtual time, driven by the test.
struct ControllerRig {
  ManualExecutor main{"main"};
  ManualExecutor queue{"com.murmly.audio.engine"};
  testing::FakeAudioSystem system;
  std::shared_ptr<AudioEngineController> controller = std::make_shared<AudioEngineController>(system, &queue);
  std::vector<AudioChunk> chunks;
  int capReports = 0;

  ControllerRig() {
    controller->onChunk = [this](AudioChunk chunk) { chunks.push_back(std::move(chunk)); };
    controller->onCapReached = [this] { ++capReports; };
  }

  void settle() {
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
  }

  Task<void> start(std::string uid = "", bool withPrepare = true) {
    return startOn(main, controller, std::move(uid), withPrepare);
  }

  // The MurmlyError text a finished task failed with, or "" when it succeeded.
  static std::string failureOf(const Task<void>& task) {
    try {
      task.result();
    } catch (const MurmlyError& error) {
      return error.text();
    }
    return "";
  }
};

TEST(AudioEngineControllerTest, AStopQueuedBeforePrepareMakesTheWholeStartANoOp) {
  ScopedLogCapture capture;
  ControllerRig rig;
  auto task = rig.start();
  rig.main.runUntilIdle();  // prepare is queued, not run
  rig.controller->stopIO();
  rig.settle();
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(ControllerRig::failureOf(task), "");
  EXPECT_EQ(rig.system.counts().enginesMade, 0);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Abandoning an audio start: the session it belonged to already ended"));
}

TEST(AudioEngineControllerTest, AStopDuringTheEngineStartStopsItAtOnce) {
  ScopedLogCapture capture;
  ControllerRig rig;
  rig.system.duringStart = [&] { rig.controller->stopIO(); };
  auto task = rig.start();
  rig.settle();
  EXPECT_EQ(ControllerRig::failureOf(task), "");
  EXPECT_FALSE(rig.system.isRunning());
  EXPECT_EQ(capture.messages("audiocapture"),
            (std::vector<std::string>{"Audio engine prepared (target: 16000.000000 Hz mono)", "Audio capture started",
                                      "Stopping audio IO immediately: the session ended while the engine was starting",
                                      "Audio IO stopped"}));
}

TEST(AudioEngineControllerTest, AnExistingEngineIsKeptUntilTornDown) {
  ControllerRig rig;
  rig.system.devices = {{3, true, "usb", "USB"}, {4, true, "other", "Other"}};
  auto first = rig.start("usb");
  rig.settle();
  EXPECT_EQ(rig.system.counts().selectedDevice, 3u);
  rig.controller->stopIO();
  auto second = rig.start("other");
  rig.settle();
  EXPECT_EQ(rig.system.counts().enginesMade, 1);
  EXPECT_EQ(rig.system.counts().selectedDevice, 3u);
  EXPECT_EQ(rig.system.counts().starts, 2);

  rig.controller->teardown();
  auto third = rig.start("other");
  rig.settle();
  EXPECT_EQ(rig.system.counts().enginesMade, 2);
  EXPECT_EQ(rig.system.counts().selectedDevice, 4u);
}

TEST(AudioEngineControllerTest, PrepareFailuresLeaveNoEngine) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeAudioSystem&)> script;
    std::string uid;
    std::string error;
  };
  const Case cases[] = {
      {"unknown device", [](auto&) {}, "gone", "Selected microphone is disconnected. Choose another microphone in Settings."},
      {"no input unit", [](auto& s) { s.hasInputUnit = false; }, "fake-mic", "Could not select the microphone"},
      {"device refused", [](auto& s) { s.selectStatus = -50; }, "fake-mic",
       "Could not select the microphone. Choose another microphone in Settings."},
      {"input rate 0", [](auto& s) { s.format = {0, 1}; }, "", "Could not build a 16 kHz mono converter for the input device"},
      {"no converter", [](auto& s) { s.failConverter = true; }, "", "Could not build a 16 kHz mono converter for the input device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    ControllerRig rig;
    c.script(rig.system);
    auto task = rig.start(c.uid);
    rig.settle();
    EXPECT_EQ(ControllerRig::failureOf(task), c.error);
    const auto counts = rig.system.counts();
    EXPECT_EQ(counts.enginesMade, counts.engineReleases);
    EXPECT_FALSE(rig.system.hasTap());
    EXPECT_TRUE(capture.messages("audiocapture").empty());
  }
}

TEST(AudioEngineControllerTest, StartFailuresNameTheirCause) {
  ControllerRig rig;
  rig.system.startFailure = "Connection refused";
  auto failed = rig.start();
  rig.settle();
  EXPECT_EQ(ControllerRig::failureOf(failed), "Audio engine failed to start: Connection refused");

  // A current start that finds no engine fails rather than recording nothing.
  ControllerRig bare;
  auto missing = bare.start("", /*withPrepare=*/false);
  bare.settle();
  EXPECT_EQ(ControllerRig::failureOf(missing), "Audio engine failed to start: no audio engine is built");
}

TEST(AudioEngineControllerTest, StartingTwiceForOneGenerationStartsOnce) {
  ControllerRig rig;
  auto first = rig.start();
  rig.settle();
  auto again = rig.start("", false);
  rig.settle();
  EXPECT_EQ(ControllerRig::failureOf(again), "");
  EXPECT_EQ(rig.system.counts().starts, 1);
}

TEST(AudioEngineControllerTest, TapBuffersAreConvertedOnlyWhileAccumulating) {
  ControllerRig rig;
  auto task = rig.start();
  rig.settle();
  EXPECT_TRUE(rig.system.deliverConstant(4800, 0.5f));
  EXPECT_TRUE(rig.chunks.empty());

  rig.controller->beginAccumulating();
  rig.system.deliverConstant(4800, 0.5f);  // 0.1 s at 48 kHz
  rig.system.deliverConstant(48000, 0.5f);
  EXPECT_GE(rig.chunks.size(), 10u);
  for (const auto& chunk : rig.chunks) EXPECT_EQ(chunk.samples.size(), 1600u);

  // Buffers without a usable rate are dropped before any frame count is computed from them
  // (turning an infinite or NaN size into a count is undefined), not handed to the converter.
  ScopedLogCapture log;
  const std::size_t chunksBefore = rig.chunks.size();
  for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(rig.system.deliver(std::vector<float>(4800, 0.5f), {rate, 1}));
  }
  EXPECT_EQ(rig.chunks.size(), chunksBefore);
  EXPECT_FALSE(log.containsFragment(LogLevel::error, "Audio conversion failed"));
  const RecordedAudio recording = rig.controller->endAccumulating(false);
  // 0.1 s + 1 s at 48 kHz is 17,600 samples at 16 kHz, less the ~30 ms the streaming resampler
  // still holds.
  EXPECT_NEAR(static_cast<double>(recording.samples.size()), 17600 - 400, 200);
  EXPECT_NEAR(recording.samples[recording.samples.size() / 2], 0.5f, 0.01f);
}

TEST(AudioEngineControllerTest, EndingLogsTheRecordingAndTeardownItsSteps) {
  ScopedLogCapture capture;
  ControllerRig rig;
  rig.controller->teardown();
  rig.settle();
  EXPECT_TRUE(capture.messages("audiocapture").empty());

  rig.controller->beginAccumulating();
  rig.controller->endAccumulating(true);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Audio session ended: 0 samples, 0.000000s (discarded)"));

  auto task = rig.start();
  rig.settle();
  capture.clear();
  rig.controller->teardown();
  rig.settle();
  EXPECT_EQ(capture.messages("audiocapture"), (std::vector<std::string>{"Audio IO stopped", "Audio engine released"}));
  EXPECT_EQ(rig.system.counts().engineReleases, 1);
}

TEST(AudioEngineControllerTest, ConfigurationChangesAreReported) {
  ScopedLogCapture capture;
  ControllerRig rig;
  int changes = 0;
  rig.controller->onConfigurationChange = [&] { ++changes; };
  auto task = rig.start();
  rig.settle();
  EXPECT_TRUE(rig.system.changeConfiguration());
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Audio engine configuration changed"));
  rig.controller->teardown();
  rig.settle();
  EXPECT_FALSE(rig.system.changeConfiguration());
}

// The last reference dropped on the main thread while the tap thread is inside a buffer: the
// controller (and its engine) must go on the main thread, not on the tap thread once it leaves
// the buffer, where the PulseAudio engine's destructor would wait for its own thread.
TEST(AudioEngineControllerTest, ABufferInFlightNeverMakesTheTapThreadDestroyTheController) {
  ManualExecutor main{"main"};
  ManualExecutor queue{"com.murmly.audio.engine"};
  testing::FakeAudioSystem system;
  auto controller = std::make_shared<AudioEngineController>(system, &queue);
  {
    auto start = startOn(main, controller);
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
  }
  controller->beginAccumulating();

  std::atomic<bool> inTap{false};
  std::atomic<bool> dropped{false};
  system.duringConvert = [&] {
    inTap.store(true);
    // Holds the buffer until the main thread has let go, or gives up when the controller
    // rightly waits for this buffer before it goes.
    for (int i = 0; i < 200 && !dropped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread audio([&] { system.deliverConstant(4800, 0.5f); });
  while (!inTap.load()) std::this_thread::yield();
  controller.reset();
  dropped.store(true);
  audio.join();
  EXPECT_EQ(system.counts().engineReleases, 1);
  EXPECT_EQ(system.counts().lastEngineReleasedOn, std::this_thread::get_id());
}

// The owner lets go while a queued stop is still inside the engine: the job must not be left
// holding the last reference, or the controller would end on the engine queue after the owner
// had returned (and, here, after the audio system it borrows was gone).
TEST(AudioEngineControllerTest, LettingGoDuringAQueuedStopEndsTheControllerOnTheOwnersThread) {
  ManualExecutor main{"main"};
  testing::FakeAudioSystem system;
  auto controller = std::make_shared<AudioEngineController>(system);
  {
    auto start = startOn(main, controller);
    ASSERT_TRUE(main.runUntil([&] { return start.isDone(); }));
  }
  std::atomic<bool> inStop{false};
  std::atomic<bool> lettingGo{false};
  system.duringStop = [&] {
    inStop.store(true);
    while (!lettingGo.load()) std::this_thread::yield();
  };
  controller->stopIO();
  while (!inStop.load()) std::this_thread::yield();
  lettingGo.store(true);
  controller.reset();
  const auto counts = system.counts();
  EXPECT_EQ(counts.stops, 1);
  EXPECT_EQ(counts.engineReleases, 1);
  EXPECT_EQ(counts.lastEngineReleasedOn, std::this_thread::get_id());
}

// The real engine queue, a thread delivering buffers as the audio thread does, and the main
// thread beginning and ending recordings and stopping the engine in between.
TEST(AudioEngineControllerTest, TheTapThreadAndTheMainThreadShareTheSessionSafely) {
  ManualExecutor main{"main"};
  testing::FakeAudioSystem system;
  system.format = {16000, 1};
  auto controller = std::make_shared<AudioEngineController>(system);
  std::atomic<int> chunkCount{0};
  controller->onChunk = [&](AudioChunk) { chunkCount.fetch_add(1); };

  for (int round = 0; round < 20; ++round) {
    auto start = startOn(main, controller);
    ASSERT_TRUE(main.runUntil([&] { return start.isDone(); }));
    controller->beginAccumulating();
    std::atomic<bool> done{false};
    std::thread audio([&] {
      while (!done.load()) system.deliverConstant(160, 0.25f);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    if (round % 2) controller->stopIO();
    const RecordedAudio recording = controller->endAccumulating(round % 3 == 0);
    done.store(true);
    audio.join();
    if (round % 3 == 0) {
      EXPECT_TRUE(recording.samples.empty());
    }
    if (round % 4 == 0) controller->teardown();
    controller->stopIO();
  }
  controller.reset();  // joins the engine queue
  EXPECT_GE(chunkCount.load(), 0);
}

}  // namespace
}  // namespace murmly
