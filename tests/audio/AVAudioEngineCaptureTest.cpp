/*
 * Drives an audio capture through starts, stops, failures and route changes against a fake audio
 * system. CaptureRig holds two manually run executors, one for the main thread and one for the
 * engine queue, so queued jobs wait until a test drains them. That lets a test place a stop
 * between two steps of a start, or inside one through the fake's hooks. Samples enter through
 * deliverConstant, and results come back from stopRecording, the chunk stream and the callbacks
 * that fill the rig. The policy state shows what remains: cold without an engine, prepared with an
 * idle one.
 */
#include <gtest/gtest.h>

#include "audio/AVAudioEngineCapture.h"
#include "audio/FakeAudioSystem.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

using State = AudioWarmupPolicy::State;

// The capture is declared after the executors, audio system and defaults it is built from, so the
// rig lets go of it before they are destroyed.
struct CaptureRig {
  ManualExecutor main{"main"};
  ManualExecutor queue{"com.murmly.audio.engine"};
  testing::FakeAudioSystem system;
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<AVAudioEngineCapture> capture;
  std::vector<WarmupTimeline> timelines;
  std::vector<MurmlyError> errors;
  int capReports = 0;

  explicit CaptureRig(std::function<void(testing::FakeAudioSystem&)> script = {}) {
    // Input that is already 16 kHz mono allows exact counts: 4000 samples delivered are 4000
    // recorded. The script runs after this line, so it can override the format, and before create,
    // so the capture starts with the devices and permission it sets.
    system.format = {16000, 1};
    if (script) script(system);
    capture = AVAudioEngineCapture::create({system, main, defaults, &queue});
    capture->setOnWarmupTimeline([this](const WarmupTimeline& t) { timelines.push_back(t); });
    capture->setOnError([this](const MurmlyError& e) { errors.push_back(e); });
    capture->setOnCapReached([this] { ++capReports; });
  }

  void settle() {
    // A start hops between the executors, so work on one can queue work on the other. The plus
    // evaluates both sides, so a round drains both, and the loop ends after a round in which
    // neither ran a job.
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
  }

  Task<void> start() { return launch(main, capture->startRecording()); }

  // Starts and waits for the start; answers the failure's log description, or "".
  std::string startAndSettle() {
    auto task = start();
    settle();
    EXPECT_TRUE(task.isDone());
    try {
      // This rethrows what the start failed with. Only a MurmlyError becomes text; another
      // exception escapes and fails the test.
      task.result();
    } catch (const MurmlyError& error) {
      return error.logDescription();
    }
    return "";
  }

  std::vector<WarmupStep> stepsOf(const WarmupTimeline& timeline) {
    std::vector<WarmupStep> steps;
    for (const auto& entry : timeline.entries) steps.push_back(entry.step);
    return steps;
  }
};

TEST(AVAudioEngineCaptureTest, TheFirstStartBuildsTheEngineAndLaterStartsReuseIt) {
  ScopedLogCapture log;
  CaptureRig rig;
  ASSERT_EQ(rig.startAndSettle(), "");
  EXPECT_EQ(rig.capture->policy().state(), State::recording);
  EXPECT_FALSE(rig.system.counts().selectedDevice);  // the default input
  ASSERT_EQ(rig.timelines.size(), 1u);
  // startHop appears twice when the engine has to be built: before the allocation and again before
  // the engine start. The second start finds the engine prepared, so it skips one hop and the
  // build steps.
  EXPECT_EQ(rig.stepsOf(rig.timelines[0]),
            (std::vector<WarmupStep>{WarmupStep::permissionCheck, WarmupStep::startHop, WarmupStep::engineAllocation,
                                     WarmupStep::inputNodeAccess, WarmupStep::converterBuild, WarmupStep::tapInstall,
                                     WarmupStep::enginePrepare, WarmupStep::startHop, WarmupStep::engineStart}));
  EXPECT_TRUE(log.contains(LogLevel::info, "Warm-up: " + rig.timelines[0].summary()));

  rig.system.deliverConstant(4000, 0.5f);
  const RecordedAudio first = rig.capture->stopRecording();
  EXPECT_EQ(first.samples.size(), 4000u);
  EXPECT_EQ(rig.capture->policy().state(), State::prepared);

  ASSERT_EQ(rig.startAndSettle(), "");
  EXPECT_EQ(rig.system.counts().enginesMade, 1);
  EXPECT_EQ(rig.stepsOf(rig.timelines[1]),
            (std::vector<WarmupStep>{WarmupStep::permissionCheck, WarmupStep::startHop, WarmupStep::engineStart}));
  EXPECT_FALSE(log.contains(LogLevel::info, "Audio configuration changed while idle; engine released"));
}

TEST(AVAudioEngineCaptureTest, ChunksFlowAndTheCarryOverEndsTheRecording) {
  CaptureRig rig;
  std::vector<AudioChunk> received;
  auto reader = launch(rig.main, [&, stream = rig.capture->chunks()]() -> Task<void> {
    while (auto chunk = co_await stream.next()) received.push_back(std::move(*chunk));
  });
  ASSERT_EQ(rig.startAndSettle(), "");
  // These 5300 samples make three chunks of 1600 and a rest of 500, which the stop sends as a
  // short fourth chunk.
  rig.system.deliverConstant(1600 * 3 + 500, 1.0f);
  const RecordedAudio recording = rig.capture->stopRecording();
  // The reader runs on the main executor, so received is complete only after this drain.
  rig.settle();
  EXPECT_EQ(recording.samples.size(), 5300u);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[3].samples.size(), 500u);
  EXPECT_FLOAT_EQ(received[0].level, 1);
  rig.capture.reset();  // finishes the stream
  rig.settle();
  EXPECT_TRUE(reader.isDone());
}

TEST(AVAudioEngineCaptureTest, AChangedMicrophoneRebuildsTheIdleEngine) {
  ScopedLogCapture log;
  CaptureRig rig([](auto& s) { s.devices = {{3, true, "usb", "USB"}, {7, true, "fake-mic", "Fake Microphone"}}; });
  ASSERT_EQ(rig.startAndSettle(), "");
  rig.capture->stopRecording();
  // The first start had no saved device and used the default input. The next one must not reuse
  // that engine: it builds another and selects device 3, whose UID is usb.
  rig.defaults.set(kAudioInputDeviceUIDKey, "usb");
  ASSERT_EQ(rig.startAndSettle(), "");
  EXPECT_TRUE(log.contains(LogLevel::info, "Audio configuration changed while idle; engine released"));
  EXPECT_EQ(rig.system.counts().enginesMade, 2);
  EXPECT_EQ(rig.system.counts().selectedDevice, 3u);
}

TEST(AVAudioEngineCaptureTest, MicrophonePermission) {
  struct Case {
    const char* name;
    MicrophoneAuthorization status;
    std::optional<bool> answer;
    std::string failure;
    int requests;
    const char* logLine;
  };
  // Only notDetermined leads to a prompt, hence its request count of 1. The denied and restricted
  // rows carry a granting answer that must go unused: they still fail, with 0 requests.
  const Case cases[] = {
      {"authorised", MicrophoneAuthorization::authorized, true, "", 0, nullptr},
      {"denied", MicrophoneAuthorization::denied, true, "microphoneDenied", 0,
       "Microphone access is denied/restricted; not prompting again"},
      {"restricted", MicrophoneAuthorization::restricted, true, "microphoneDenied", 0,
       "Microphone access is denied/restricted; not prompting again"},
      {"asked and declined", MicrophoneAuthorization::notDetermined, false, "microphoneDenied", 1,
       "Microphone access declined at the just-in-time prompt"},
      {"asked and granted", MicrophoneAuthorization::notDetermined, true, "", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    CaptureRig rig([&](auto& s) {
      s.status = c.status;
      s.accessAnswer = c.answer;
    });
    EXPECT_EQ(rig.startAndSettle(), c.failure);
    EXPECT_EQ(rig.system.counts().requests, c.requests);
    if (c.logLine) {
      EXPECT_TRUE(log.contains(LogLevel::notice, c.logLine));
    }
    if (!c.failure.empty()) {
      EXPECT_EQ(rig.system.counts().enginesMade, 0);
      EXPECT_TRUE(rig.timelines.empty());
    }
  }
}

TEST(AVAudioEngineCaptureTest, AFailedStartReleasesTheEngineAndTheNextStartBuildsAgain) {
  struct Case {
    const char* name;
    std::function<void(CaptureRig&)> breakIt;
    std::function<void(CaptureRig&)> mendIt;
    std::string failure;
  };
  // The rows fail at different stages, one while the device is chosen and one when the engine
  // starts. Both must end cold, or the next start would count on an engine that has been released.
  const Case cases[] = {
      {"vanished device", [](CaptureRig& r) { r.defaults.set(kAudioInputDeviceUIDKey, "usb-gone"); },
       [](CaptureRig& r) { r.defaults.set(kAudioInputDeviceUIDKey, ""); },
       "generic(\"Selected microphone is disconnected. Choose another microphone in Settings.\")"},
      {"engine start", [](CaptureRig& r) { r.system.startFailure = "device busy"; },
       [](CaptureRig& r) { r.system.startFailure.reset(); }, "generic(\"Audio engine failed to start: device busy\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    c.breakIt(rig);
    EXPECT_EQ(rig.startAndSettle(), c.failure);
    EXPECT_EQ(rig.capture->policy().state(), State::cold);
    EXPECT_TRUE(rig.timelines.empty());
    EXPECT_TRUE(rig.capture->stopRecording().samples.empty());
    c.mendIt(rig);
    ASSERT_EQ(rig.startAndSettle(), "");
    EXPECT_TRUE(rig.system.deliverConstant(3200, 0.5f));
    EXPECT_EQ(rig.capture->stopRecording().samples.size(), 3200u);
  }
}

// A stop that overtakes the first start before its prepare job ran: the start completes
// without failure, nothing accumulates afterwards, and the next start builds the engine and
// records instead of reporting an empty recording forever.
TEST(AVAudioEngineCaptureTest, AStopOvertakingTheFirstStartLeavesTheNextStartWorking) {
  ScopedLogCapture log;
  CaptureRig rig;
  auto start = rig.start();
  rig.main.runUntilIdle();  // the prepare job waits on the engine queue
  // This ends the session before an engine exists. The prepare job still runs during settle, finds
  // its session over and builds nothing, so the engine count of 1 below belongs to the second
  // start.
  const RecordedAudio stopped = rig.capture->stopRecording();
  EXPECT_TRUE(stopped.samples.empty());
  EXPECT_EQ(stopped.sampleRate, 16000);
  rig.settle();
  ASSERT_TRUE(start.isDone());
  EXPECT_NO_THROW(start.result());
  EXPECT_TRUE(log.contains(LogLevel::info, "Abandoning an audio start: the session it belonged to already ended"));
  EXPECT_EQ(rig.capture->policy().state(), State::cold);
  EXPECT_FALSE(rig.capture->isAccumulating());

  ASSERT_EQ(rig.startAndSettle(), "");
  EXPECT_EQ(rig.system.counts().enginesMade, 1);
  EXPECT_TRUE(rig.system.deliverConstant(4800, 0.5f));
  EXPECT_EQ(rig.capture->stopRecording().samples.size(), 4800u);
}

// A stop while the prepare job runs: the engine gets built, but the start's own
// beginAccumulating comes after the stop and must not leave the session accumulating.
TEST(AVAudioEngineCaptureTest, AStopDuringPrepareDropsTheQueuedBeginAccumulating) {
  CaptureRig rig;
  // The hook runs inside the prepare job, so the stop lands before accumulation begins. The engine
  // is still finished and kept, which is why the state ends as prepared and the next start makes
  // no second engine.
  rig.system.duringPrepare = [&] { rig.capture->stopRecording(); };
  auto start = rig.start();
  rig.settle();
  rig.system.duringPrepare = nullptr;
  EXPECT_NO_THROW(start.result());
  EXPECT_EQ(rig.capture->policy().state(), State::prepared);
  EXPECT_FALSE(rig.capture->isAccumulating());

  // The next recording holds only its own samples.
  ASSERT_EQ(rig.startAndSettle(), "");
  EXPECT_EQ(rig.system.counts().enginesMade, 1);
  rig.system.deliverConstant(1600, 0.5f);
  EXPECT_EQ(rig.capture->stopRecording().samples.size(), 1600u);
}

TEST(AVAudioEngineCaptureTest, ACancelOvertakingAStartThatThenFailsLeavesNoPhantomEngine) {
  CaptureRig rig;
  rig.system.startFailure = "device busy";
  // The cancel arrives while the engine is starting, and that start then fails. The failure has to
  // decide the state: if it stayed prepared, the next start would skip the build with no engine to
  // start.
  rig.system.duringStart = [&] { rig.capture->cancelRecording(); };
  EXPECT_EQ(rig.startAndSettle(), "generic(\"Audio engine failed to start: device busy\")");
  rig.system.startFailure.reset();
  rig.system.duringStart = nullptr;
  EXPECT_EQ(rig.capture->policy().state(), State::cold);
  ASSERT_EQ(rig.startAndSettle(), "");
  EXPECT_TRUE(rig.system.isRunning());
}

TEST(AVAudioEngineCaptureTest, ARouteChangeDuringARecordingCancelsItWithAnError) {
  ScopedLogCapture log;
  CaptureRig rig;
  ASSERT_EQ(rig.startAndSettle(), "");
  rig.system.deliverConstant(1600, 0.5f);
  // The change is announced on another thread, which is joined before the executors are drained,
  // so the reaction it queued has finished by the time errors is read.
  std::thread notifier([&] { rig.system.changeConfiguration(); });
  notifier.join();
  rig.settle();
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], MurmlyError::generic("Audio input route changed mid-recording; session cancelled"));
  EXPECT_EQ(rig.capture->policy().state(), State::cold);
  EXPECT_TRUE(rig.capture->stopRecording().samples.empty());

  // While idle a change only releases the engine.
  ASSERT_EQ(rig.startAndSettle(), "");
  rig.capture->stopRecording();
  // Finishes the work queued by the stop, so the change meets an idle engine.
  rig.settle();
  rig.system.changeConfiguration();
  rig.settle();
  EXPECT_EQ(rig.errors.size(), 1u);
  EXPECT_TRUE(log.contains(LogLevel::info, "Audio configuration changed while idle; engine released"));
}

TEST(AVAudioEngineCaptureTest, TheCapIsReportedOnceOnTheMainThread) {
  CaptureRig rig;
  ASSERT_EQ(rig.startAndSettle(), "");
  std::thread audio([&] {
    // A recording holds at most 4,800,000 samples, 300 seconds at 16 kHz. These 302 deliveries
    // make 4,832,000, so the last two go past the cap: their 32,000 samples are dropped and must
    // not cause a second report.
    for (int s = 0; s < 302; ++s) rig.system.deliverConstant(16000, 0.1f);
  });
  audio.join();
  EXPECT_EQ(rig.capReports, 0);  // not before the main thread runs
  rig.settle();
  EXPECT_EQ(rig.capReports, 1);
  EXPECT_EQ(rig.capture->stopRecording().samples.size(), 4'800'000u);
}

TEST(AVAudioEngineCaptureTest, ShutdownAndCancelOutsideARecording) {
  CaptureRig rig;
  rig.capture->cancelRecording();
  EXPECT_EQ(rig.capture->policy().state(), State::cold);
  ASSERT_EQ(rig.startAndSettle(), "");
  rig.system.deliverConstant(3200, 0.5f);
  // Shutting down during a recording discards its 3200 samples and releases the engine, and
  // stopRecording can still be called afterwards.
  rig.capture->shutdown();
  rig.settle();
  EXPECT_TRUE(rig.capture->stopRecording().samples.empty());
  EXPECT_EQ(rig.system.counts().engineReleases, 1);
  EXPECT_FALSE(rig.system.isRunning());
}

}  // namespace
}  // namespace murmly
