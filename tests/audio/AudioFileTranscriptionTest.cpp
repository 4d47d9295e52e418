/*
 * Checks the path from audio files on disk to printed transcripts: decoding to 16 kHz mono,
 * picking file paths out of the command line, joining and printing results, and the probe report.
 * Fixtures are tones of known length written to a temporary folder, so sample count, frequency and
 * peak can be judged without stored audio. The last test joins the parts, running real decoding in
 * front of a fake transcriber on an executor that the test drives by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "audio/AudioFileTranscription.h"
#include "audio/TranscriptionProbeRunner.h"
#include "pipeline/MurmlyError.h"
#include "platform/audio/AudioSystem.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeTranscriber.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/WavFixtures.h"

namespace murmly {
namespace {

using testing::frequencyOf;

// Takes a length in frames, while the tone generator wants seconds. The cast keeps the division
// from truncating: 22050 frames at 44100 Hz must give 0.5 s, not 0.
void writeWav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
              bool floating = false) {
  testing::writeWav(path, rate, channels, testing::sineFrames(rate, channels, static_cast<double>(frames) / rate), floating);
}

TEST(DecodeAudioFileTest, AnyRateAndLayoutBecomesSixteenKilohertzMono) {
  testing::TemporaryDirectory folder;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    bool floating;
  };
  const Case cases[] = {
      {"16 kHz mono float still passes the converter", 16000, 1, true},
      {"44.1 kHz mono", 44100, 1, false},
      {"48 kHz stereo", 48000, 2, false},
      {"8 kHz stereo float", 8000, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / (std::string(c.name) + ".wav");
    writeWav(path, c.rate, c.channels, c.rate, c.floating);  // one second
    const DecodedAudioFile decoded = decodeAudioFile(path.string());
    EXPECT_EQ(decoded.sampleRate, 16000);
    // One second in gives about 16000 samples out, whatever the source rate. The slack of 40
    // samples is 2.5 ms.
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 16000, 40);
    EXPECT_EQ(frequencyOf(decoded.samples), 440);
    float peak = 0;
    for (float s : decoded.samples) peak = std::max(peak, std::abs(s));
    // Mono and stereo sources must reach the same peak, so a downmix that raised or lowered the
    // level by more than 0.03 fails here.
    EXPECT_NEAR(peak, 0.5f, 0.03f);
  }
}

TEST(DecodeAudioFileTest, FlacIsReadToo) {
  testing::TemporaryDirectory folder;
  const auto wav = folder / "tone.wav";
  const auto flac = folder / "tone.flac";
  writeWav(wav, 44100, 2, 22050);
  const std::string command = "sox '" + wav.string() + "' '" + flac.string() + "'";
  // The quotes keep a path with spaces as one shell argument. A non-zero exit ends the test here,
  // before a missing FLAC file could look like a decoding error.
  ASSERT_EQ(std::system(command.c_str()), 0) << "sox (scripts/install-deps.sh) makes the FLAC fixture";
  const DecodedAudioFile decoded = decodeAudioFile(flac.string());
  // 22050 frames at 44100 Hz last half a second, which is 8000 samples at 16 kHz.
  EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 8000, 40);
  EXPECT_EQ(frequencyOf(decoded.samples), 440);
}

TEST(DecodeAudioFileTest, EmptyAndUnreadableFiles) {
  testing::TemporaryDirectory folder;
  // A WAV with no frames is valid input: it decodes to no samples at the usual rate and does not
  // throw.
  writeWav(folder / "empty.wav", 16000, 1, 0);
  const DecodedAudioFile empty = decodeAudioFile((folder / "empty.wav").string());
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.sampleRate, 16000);

  std::ofstream(folder / "notes.wav") << "these are not the samples you are looking for\n";
  // The first path holds text under a .wav name and the second was never created; both must fail
  // alike.
  for (const auto& path : {folder / "notes.wav", folder / "missing.wav"}) {
    SCOPED_TRACE(path.string());
    try {
      decodeAudioFile(path.string());
      ADD_FAILURE() << "decoded";
    } catch (const AudioSystemError& error) {
      // The message has to name the file, so that a failure among several files can be traced. Any
      // other exception type escapes the catch and fails the test.
      EXPECT_NE(error.localizedDescription().find(path.string()), std::string::npos) << error.localizedDescription();
    }
  }
}

// The bare flag takes the next argument as it stands, even if it is empty or looks like a flag,
// and that argument is then examined itself. One argument can therefore yield two paths, as in the
// third case.
TEST(TranscribeFilePathsTest, BareAndEqualsFormsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"both forms, an empty equals form skipped",
       {"murmly", "--transcribe-file", "a.wav", "--transcribe-file=b.wav", "--transcribe-file="},
       {"a.wav", "b.wav"}},
      {"bare flag last", {"murmly", "--transcribe-file"}, {}},
      {"the value is examined in turn", {"murmly", "--transcribe-file", "--transcribe-file=x.wav"},
       {"--transcribe-file=x.wav", "x.wav"}},
      {"an empty next argument is kept", {"murmly", "--transcribe-file", ""}, {""}},
      {"duplicates kept", {"murmly", "--transcribe-file=a", "--transcribe-file=a"}, {"a", "a"}},
      {"none", {"murmly", "--transcribe-filex=a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcribeFilePaths(c.arguments), c.paths);
  }
}

TEST(PrintTranscriptionsTest, JoinsLogsAndPrints) {
  ScopedLogCapture capture;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(printTranscriptions({"one", "two"}), "one\ntwo");
  EXPECT_EQ(printTranscriptions({}), "");
  // Each call ends its output with a newline, so the empty list adds a lone one after
  // "one\ntwo\n".
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one\ntwo\n\n");
  // The log gets one message per transcript, not the joined text, and the empty list adds none.
  EXPECT_EQ(capture.messages("asr"), (std::vector<std::string>{"one", "two"}));
}

TEST(TranscriptionProbeRunnerTest, ReportsEachFileAndGoesOnAfterAFailure) {
  testing::TemporaryDirectory folder;
  // HOME points at the temporary folder so that "~/one.wav" expands to the fixture written below.
  testing::ScopedEnvironmentVariable home("HOME", folder.path().string());
  writeWav(folder / "one.wav", 48000, 1, 24000);
  ManualExecutor main;
  testing::FakeTranscriber transcriber;
  ::testing::internal::CaptureStdout();
  auto task = launch(main, TranscriptionProbeRunner::run({"~/one.wav", (folder / "gone.wav").string()}, transcriber));
  // The task makes progress on this executor, so its result may be read only after the queue has
  // drained and isDone() holds.
  main.runUntilIdle();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(task.isDone());
  const std::string report = task.result();
  EXPECT_EQ(report.substr(0, report.find('\n')), "Transcription probe — 2 file(s)");
  // The leading newline pins the match to the start of a line, showing that the file name is
  // printed without its folder. 24000 frames at 48 kHz give the 0.50s.
  EXPECT_NE(report.find("\none.wav  0.50s audio  12.0 ms  confidence 0.900\n  → hello world\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\ngone.wav  FAILED: "), std::string::npos) << report;
  // The missing file fails before transcription, so only the first file reaches the transcriber.
  ASSERT_EQ(transcriber.requests.size(), 1u);
  EXPECT_EQ(transcriber.requests[0].sampleRate, 16000);
}

}  // namespace
}  // namespace murmly
