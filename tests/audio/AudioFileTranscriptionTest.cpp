#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "audio/AudioFileTranscription.h"
#include "audio/TranscriptionProbeRunner.h"
#include "pipeline/MurmlyError.h"
#include "platform/audio/AudioSystem.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeTranscriber.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

// A WAV file of 16-bit PCM or 32-bit float frames holding a sine of `hz` on every channel.
void writeWav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
              bool floating = false, double hz = 440) {
  std::ofstream out(path, std::ios::binary);
  const std::uint16_t bytes = floating ? 4 : 2;
  const auto dataSize = static_cast<std::uint32_t>(frames * channels * bytes);
  out.write("RIFF", 4);
  put32(out, 36 + dataSize);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, floating ? 3 : 1);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * bytes);
  put16(out, static_cast<std::uint16_t>(channels * bytes));
  put16(out, static_cast<std::uint16_t>(bytes * 8));
  out.write("data", 4);
  put32(out, dataSize);
  for (std::size_t f = 0; f < frames; ++f) {
    const double v = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      if (floating) {
        const float s = static_cast<float>(v);
        out.write(reinterpret_cast<const char*>(&s), 4);
      } else {
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
      }
    }
  }
}

// The dominant frequency of a 16 kHz signal, to the nearest 10 Hz, by counting zero crossings.
double frequencyOf(const std::vector<float>& samples) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return std::round(static_cast<double>(crossings) / 2 / (static_cast<double>(samples.size()) / 16000) / 10) * 10;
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
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 16000, 40);
    EXPECT_EQ(frequencyOf(decoded.samples), 440);
    float peak = 0;
    for (float s : decoded.samples) peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.5f, 0.03f);
  }
}

TEST(DecodeAudioFileTest, FlacIsReadToo) {
  testing::TemporaryDirectory folder;
  const auto wav = folder / "tone.wav";
  const auto flac = folder / "tone.flac";
  writeWav(wav, 44100, 2, 22050);
  const std::string command = "sox '" + wav.string() + "' '" + flac.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "sox (scripts/install-deps.sh) makes the FLAC fixture";
  const DecodedAudioFile decoded = decodeAudioFile(flac.string());
  EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 8000, 40);
  EXPECT_EQ(frequencyOf(decoded.samples), 440);
}

TEST(DecodeAudioFileTest, EmptyAndUnreadableFiles) {
  testing::TemporaryDirectory folder;
  writeWav(folder / "empty.wav", 16000, 1, 0);
  const DecodedAudioFile empty = decodeAudioFile((folder / "empty.wav").string());
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.sampleRate, 16000);

  std::ofstream(folder / "notes.wav") << "these are not the samples you are looking for\n";
  for (const auto& path : {folder / "notes.wav", folder / "missing.wav"}) {
    SCOPED_TRACE(path.string());
    try {
      decodeAudioFile(path.string());
      ADD_FAILURE() << "decoded";
    } catch (const AudioSystemError& error) {
      EXPECT_NE(error.localizedDescription().find(path.string()), std::string::npos) << error.localizedDescription();
    }
  }
}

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
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one\ntwo\n\n");
  EXPECT_EQ(capture.messages("asr"), (std::vector<std::string>{"one", "two"}));
}

TEST(TranscriptionProbeRunnerTest, ReportsEachFileAndGoesOnAfterAFailure) {
  testing::TemporaryDirectory folder;
  testing::ScopedEnvironmentVariable home("HOME", folder.path().string());
  writeWav(folder / "one.wav", 48000, 1, 24000);
  ManualExecutor main;
  testing::FakeTranscriber transcriber;
  ::testing::internal::CaptureStdout();
  auto task = launch(main, TranscriptionProbeRunner::run({"~/one.wav", (folder / "gone.wav").string()}, transcriber));
  main.runUntilIdle();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(task.isDone());
  const std::string report = task.result();
  EXPECT_EQ(report.substr(0, report.find('\n')), "Transcription probe — 2 file(s)");
  EXPECT_NE(report.find("\none.wav  0.50s audio  12.0 ms  confidence 0.900\n  → hello world\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\ngone.wav  FAILED: "), std::string::npos) << report;
  ASSERT_EQ(transcriber.requests.size(), 1u);
  EXPECT_EQ(transcriber.requests[0].sampleRate, 16000);
}

}  // namespace
}  // namespace murmly
