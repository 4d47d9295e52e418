/*
 * Runs the real capture engine against a private PulseAudio server, playing sound into its virtual
 * speaker and checking what is recorded. The server is shared by the suite, while each test gets
 * its own capture engine, preferences and executor. Setup launches a reader that gathers chunks,
 * and errors are gathered by a callback; tests start a recording, then drive the executor until
 * the chunks or errors they need have arrived. Teardown shuts the engine down and waits for the
 * reader to finish.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "audio/AVAudioEngineCapture.h"
#include "audio/AudioInputDevice.h"
#include "platform/audio/PulseAudioDaemon.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/WavFixtures.h"

// ThreadSanitizer sees libpulse's own threads and locks only partly (the system library is not
// instrumented), and reports races between its main-loop thread and its callers that its
// mutexes order. Our side of the boundary stays checked.
extern "C" const char* __tsan_default_suppressions() {
  // The sanitizer's runtime calls this hook by name at startup; each line silences race reports
  // whose stack touches the named library.
  return "race:libpulsecommon\n"
         "race:libpulse.so\n";
}

namespace murmly {
namespace {

using testing::PulseAudioDaemon;

// One server for the whole binary. MURMLY_SKIP_PULSEAUDIO_TESTS=1 skips these tests explicitly;
// otherwise a server that cannot start fails them.
class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  // An exception here is kept as text instead of escaping, so each test can fail with the reason.
  static void SetUpTestSuite() {
    if (const char* skip = std::getenv("MURMLY_SKIP_PULSEAUDIO_TESTS"); skip && std::string(skip) == "1") return;
    try {
      daemon_ = std::make_unique<PulseAudioDaemon>();
    } catch (const std::exception& error) {
      startError_ = error.what();
    }
  }
  static void TearDownTestSuite() { daemon_.reset(); }

  void SetUp() override {
    // No server and no error text can only mean that the environment variable asked for a skip.
    if (!daemon_ && startError_.empty()) GTEST_SKIP() << "MURMLY_SKIP_PULSEAUDIO_TESTS=1";
    ASSERT_TRUE(daemon_) << "the test's PulseAudio server did not start: " << startError_;
    capture_ = AVAudioEngineCapture::create({system_, main_, defaults_});
    // The callback writes into this fixture, so the engine must not outlive it; teardown sees to
    // that.
    capture_->setOnError([this](const MurmlyError& error) { errors_.push_back(error); });
    // The reader owns its stream, not the engine, so a test may drop the engine and the loop then
    // ends by itself.
    auto read = [this, stream = capture_->chunks()]() -> Task<void> {
      while (auto chunk = co_await stream.next()) chunks_.push_back(std::move(*chunk));
    };
    reader_ = launch(main_, read);
  }

  void TearDown() override {
    // Teardown also runs after a skipped or failed setup, when there is no engine to shut down.
    if (!capture_) return;
    capture_->shutdown();
    capture_.reset();
    // The reader appends to a member of this fixture, so it has to be finished before the members
    // are destroyed.
    main_.runUntil([this] { return reader_.isDone(); }, std::chrono::seconds(5));
  }

  void start() {
    // Starting involves a real server, so the wait is in real time, up to 15 s; the result is then
    // taken so that a failed start is reported here.
    auto task = launch(main_, capture_->startRecording());
    ASSERT_TRUE(main_.runUntil([&] { return task.isDone(); }, std::chrono::seconds(15))) << "start did not finish";
    ASSERT_NO_THROW(task.result());
  }

  // Runs the main executor until `done` or 20 s of real time.
  bool waitFor(const std::function<bool()>& done) { return main_.runUntil(done, std::chrono::seconds(20)); }

  std::size_t loudChunks(float level = 0.5f) const {
    std::size_t n = 0;
    // Adds one for each chunk strictly above the level; a chunk exactly at it is not loud.
    for (const auto& chunk : chunks_) n += chunk.level > level;
    return n;
  }

  std::filesystem::path fixture(const std::string& name) const { return daemon_->home() / name; }

  // Static because the server is started once for the suite, whereas the members below are new for
  // each test.
  static std::unique_ptr<PulseAudioDaemon> daemon_;
  static std::string startError_;
  ManualExecutor main_{"main"};
  PulseAudioSystem system_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<AVAudioEngineCapture> capture_;
  Task<void> reader_;
  std::vector<AudioChunk> chunks_;
  std::vector<MurmlyError> errors_;
};

std::unique_ptr<PulseAudioDaemon> PulseAudioCaptureTest::daemon_;
std::string PulseAudioCaptureTest::startError_;

// Relies on the server having just its one test microphone.
TEST_F(PulseAudioCaptureTest, TheServersSourcesAreTheInputDevices) {
  EXPECT_EQ(system_.authorizationStatus(), MicrophoneAuthorization::authorized);
  const auto devices = AudioInputDevice::availableDevices(system_);
  ASSERT_EQ(devices.size(), 1u);  // the sink's monitor is not a microphone
  EXPECT_EQ(devices[0].id, "testmic");
  EXPECT_EQ(system_.defaultInputName(), devices[0].name);
}

// The file is 48000 Hz stereo and the recording 16000 Hz, so an error in resampling or in mixing
// channels would show up as a shifted pitch.
TEST_F(PulseAudioCaptureTest, ARecordedToneKeepsItsFrequency) {
  testing::writeWav(fixture("tone.wav"), 48000, 2, testing::sineFrames(48000, 2, 3.0));
  start();
  const pid_t player = PulseAudioDaemon::start({"paplay", "--device=spk", fixture("tone.wav").string()});
  // Fifteen loud chunks of 1600 samples are 1.5 s, half of the 3 s tone, which leaves room for a
  // slow start.
  const bool heard = waitFor([this] { return loudChunks() >= 15; });
  // Stopped before waiting for the player, so the rest of the tone is not recorded.
  const RecordedAudio recording = capture_->stopRecording();
  PulseAudioDaemon::waitFor(player, std::chrono::seconds(10));
  ASSERT_TRUE(heard) << chunks_.size() << " chunks, " << loudChunks() << " loud";
  EXPECT_EQ(recording.sampleRate, 16000);
  std::size_t chunked = 0;
  for (const auto& chunk : chunks_) chunked += chunk.samples.size();
  EXPECT_GE(recording.samples.size(), 15u * 1600);
  // The recording may exceed what was delivered as chunks by at most one chunk, the partly filled
  // last one.
  EXPECT_LE(recording.samples.size(), chunked + 1600);

  // One second from the loud part.
  std::size_t first = 0;
  while (first < chunks_.size() && chunks_[first].level <= 0.5f) ++first;
  // Skips two chunks past the first loud one to keep clear of the tone's onset. With the first
  // loud chunk at index 3, the window starts at sample 8000 and covers 8000 samples, half a
  // second.
  const std::size_t from = (first + 2) * 1600;
  ASSERT_LE(from + 8000, recording.samples.size());
  const std::vector<float> window(recording.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                  recording.samples.begin() + static_cast<std::ptrdiff_t>(from + 8000));
  EXPECT_EQ(testing::frequencyOf(window), 440);
}

TEST_F(PulseAudioCaptureTest, ASpokenPhraseIsReadBackFromTheRecording) {
  // The phrase is synthesised on the spot, so the test needs the flite program as well as the
  // server.
  ASSERT_EQ(PulseAudioDaemon::run({"flite", "-voice", "slt", "-t", "hello world", "-o", fixture("hw.wav").string()}), 0);
  start();
  const pid_t player = PulseAudioDaemon::start({"paplay", "--device=spk", fixture("hw.wav").string()});
  ASSERT_EQ(PulseAudioDaemon::waitFor(player, std::chrono::seconds(15)), 0);
  // The phrase is over once half a second of silence followed it.
  const bool over = waitFor([this] {
    // Requires that speech was heard first, as the silence before the phrase would otherwise count
    // as its end. The size check also keeps the unsigned subtraction below from wrapping around.
    if (loudChunks(0.3f) < 3 || chunks_.size() < 5) return false;
    for (std::size_t i = chunks_.size() - 5; i < chunks_.size(); ++i) {
      if (chunks_[i].level > 0.1f) return false;
    }
    return true;
  });
  // Stopped before the outcome is asserted, so the recording ends even when the wait timed out.
  const RecordedAudio recording = capture_->stopRecording();
  ASSERT_TRUE(over);
  testing::writeWav(fixture("recorded.wav"), 16000, 1, recording.samples);

  // The recogniser's log and error output are thrown away, leaving only the recognised words on
  // the pipe.
  const std::string command = "pocketsphinx_continuous -infile '" + fixture("recorded.wav").string() +
                              "' -logfn /dev/null 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string heard;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) heard += buffer.data();
  EXPECT_NE(heard.find("hello world"), std::string::npos) << "the recogniser heard: " << heard;
}

TEST_F(PulseAudioCaptureTest, AChosenMicrophoneThatVanishesCancelsTheRecording) {
  std::unique_ptr<FILE, int (*)(FILE*)> loaded(
      ::popen("pactl load-module module-virtual-source source_name=usbmic master=spk.monitor", "r"), ::pclose);
  ASSERT_TRUE(loaded);
  std::array<char, 64> module{};
  ASSERT_TRUE(std::fgets(module.data(), module.size(), loaded.get()));
  // The command prints the new module's index and a newline; going through a number strips the
  // newline, so "23\n" becomes "23", ready to be passed as an argument.
  const std::string moduleIndex = std::to_string(std::stoi(module.data()));
  // Set before the start so that the recording opens this microphone and not the server's default.
  defaults_.set(kAudioInputDeviceUIDKey, "usbmic");
  start();
  // Audio must be flowing first, otherwise the removal could hit the engine while it is still
  // starting.
  ASSERT_TRUE(waitFor([this] { return !chunks_.empty(); }));
  ASSERT_EQ(PulseAudioDaemon::run({"pactl", "unload-module", moduleIndex}), 0);
  ASSERT_TRUE(waitFor([this] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], MurmlyError::generic("Audio input route changed mid-recording; session cancelled"));
  // After losing its device the engine must not stay warm on it; the next recording begins from
  // scratch.
  EXPECT_EQ(capture_->policy().state(), AudioWarmupPolicy::State::cold);
}

// No microphone is chosen in the preferences, so the recording follows the server's default and a
// new default counts as a route change.
TEST_F(PulseAudioCaptureTest, ChangingTheDefaultSourceCancelsARecordingFromTheDefault) {
  ASSERT_EQ(PulseAudioDaemon::run({"pactl", "load-module", "module-virtual-source", "source_name=othermic",
                                   "master=spk.monitor"}),
            0);
  start();
  ASSERT_TRUE(waitFor([this] { return !chunks_.empty(); }));
  ASSERT_EQ(PulseAudioDaemon::run({"pactl", "set-default-source", "othermic"}), 0);
  ASSERT_TRUE(waitFor([this] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], MurmlyError::generic("Audio input route changed mid-recording; session cancelled"));
  // The server is shared with the other tests, so its default is put back.
  ASSERT_EQ(PulseAudioDaemon::run({"pactl", "set-default-source", "testmic"}), 0);
}

// Dropping the capture engine while the tap thread delivers must not leave the last reference
// to the controller on that thread (which would then wait for itself).
TEST_F(PulseAudioCaptureTest, TheCaptureEngineCanGoWhileAudioFlows) {
  // Repeated because the outcome depends on where the delivering thread is when the engine goes.
  for (int round = 0; round < 3; ++round) {
    start();
    // Chunks from earlier rounds are still in the list, so only growth proves that audio is
    // flowing now.
    const std::size_t before = chunks_.size();
    ASSERT_TRUE(waitFor([&] { return chunks_.size() > before; }));
    // Released without a shutdown first, unlike in teardown, to leave all the stopping to
    // destruction.
    capture_.reset();
    ASSERT_TRUE(main_.runUntil([this] { return reader_.isDone(); }, std::chrono::seconds(5)));
    // Builds a new engine and reader for the next round; after the last one they are left for
    // teardown.
    SetUp();
  }
}

}  // namespace
}  // namespace murmly
