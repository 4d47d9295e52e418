/*
 * Checks the contract between the pipeline and its stages, in two halves. The first feeds counted
 * samples to the preparation step and looks at which requests it refuses, what the refusal says
 * and how silence is put in front of accepted audio. The second runs the stub stages as coroutines
 * on a manually driven executor and checks their fixed answers, including how a chunk stream ends
 * when its engine is destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/StubAudioCaptureEngine.h"
#include "pipeline/StubTextInserter.h"
#include "pipeline/StubTranscriber.h"
#include "pipeline/TranscriptionRequestError.h"
#include "pipeline/TranscriptionSamples.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Values start at 1, so no sample is zero and real audio can't be mistaken for the silent pad;
// being all different, they also reveal a shift or a lost sample.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i + 1);
  return samples;
}

// The request error a check throws, or none when it answers.
std::optional<TranscriptionRequestError> refusal(std::size_t sampleCount, double sampleRate, double minimumSeconds) {
  // Only a request error counts as a refusal; any other exception leaves this helper and fails the
  // test. The pad is fixed at 0, so only the rate and length checks are at work.
  try {
    prepareTranscriptionSamples(ramp(sampleCount), sampleRate, 0, minimumSeconds);
  } catch (const TranscriptionRequestError& error) {
    return error;
  }
  return std::nullopt;
}

struct RefusalCase {
  const char* name;
  std::size_t sampleCount;
  double sampleRate;
  double minimumSeconds;
  // None means the request must be accepted.
  std::optional<TranscriptionRequestError::Kind> expected;
};

// At 16000 Hz a 0.3 s minimum is 4800 samples, so 4800 passes and 4799 doesn't. Every comparison
// with NaN is false, so a check phrased as "refuse if shorter" would let a NaN minimum through;
// the NaN rows require refusal even with 3 s of audio.
TEST(PrepareTranscriptionSamplesTest, ChecksTheRateBeforeTheLengthAndNaNFailsItsComparison) {
  const RefusalCase cases[] = {
      {"exactly the minimum is accepted", 4800, 16000, 0.3, std::nullopt},
      {"one sample short", 4799, 16000, 0.3, TranscriptionRequestError::Kind::tooShort},
      {"no samples", 0, 16000, 0.3, TranscriptionRequestError::Kind::tooShort},
      {"no minimum accepts nothing", 0, 16000, 0, std::nullopt},
      {"wrong rate", 48000, 48000, 0.3, TranscriptionRequestError::Kind::unexpectedSampleRate},
      {"wrong rate and too short: the rate wins", 10, 48000, 0.3,
       TranscriptionRequestError::Kind::unexpectedSampleRate},
      {"almost 16000", 4800, 16000.0001, 0.3, TranscriptionRequestError::Kind::unexpectedSampleRate},
      {"NaN rate", 4800, kNaN, 0.3, TranscriptionRequestError::Kind::unexpectedSampleRate},
      {"infinite rate", 4800, kInfinity, 0.3, TranscriptionRequestError::Kind::unexpectedSampleRate},
      {"NaN minimum", 48000, 16000, kNaN, TranscriptionRequestError::Kind::tooShort},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = refusal(c.sampleCount, c.sampleRate, c.minimumSeconds);
    // Stops the test on a mismatch, before either optional is read.
    ASSERT_EQ(error.has_value(), c.expected.has_value());
    if (error) {
      EXPECT_EQ(error->kind(), *c.expected);
    }
  }
}

TEST(PrepareTranscriptionSamplesTest, RefusalsCarryTheirNumberAndTheirTexts) {
  const auto shortError = refusal(4799, 16000, 0.3);
  ASSERT_TRUE(shortError);
  // 4799 samples give 0.2999375 s. The error keeps that exact value while its text rounds it,
  // which is why the message below reads 0.30 on both sides.
  EXPECT_EQ(*shortError, TranscriptionRequestError::tooShort(4799.0 / 16000));
  EXPECT_EQ(shortError->localizedDescription(),
            "only 0.30 s of audio (the speech model needs at least 0.30 s)");

  // The text always names 0.3 s, whatever minimum the check was given.
  const auto longMinimum = refusal(16000, 16000, 2);
  // One second of audio is refused here because the minimum passed in was 2 s.
  ASSERT_TRUE(longMinimum);
  EXPECT_EQ(longMinimum->localizedDescription(), "only 1.00 s of audio (the speech model needs at least 0.30 s)");

  const auto rateError = refusal(4800, 48000, 0.3);
  ASSERT_TRUE(rateError);
  EXPECT_EQ(*rateError, TranscriptionRequestError::unexpectedSampleRate(48000));
  EXPECT_EQ(rateError->localizedDescription(), "audio arrived at 48000 Hz, not the pipeline's 16 000 Hz");
  EXPECT_EQ(rateError->errorDescription(), rateError->localizedDescription());

  EXPECT_NE(TranscriptionRequestError::tooShort(1), TranscriptionRequestError::tooShort(2));
  EXPECT_NE(TranscriptionRequestError::tooShort(1), TranscriptionRequestError::unexpectedSampleRate(1));
}

struct PadCase {
  const char* name;
  double padSeconds;
  // Counted in samples at 16000 Hz.
  std::size_t expectedPadSamples;
};

// The pad is seconds times 16000, rounded: 0.1 s gives 1600 samples, 0.00003 s gives 0.48 and so
// none, and 0.5 / 16000 gives exactly half a sample and so one. Negative and non-finite pads count
// as no pad rather than as an error.
TEST(PrepareTranscriptionSamplesTest, PutsTheRoundedPadBeforeTheSamplesAndKeepsTheUnpaddedDuration) {
  const PadCase cases[] = {
      {"no pad", 0, 0},
      {"a tenth of a second", 0.1, 1600},
      {"0.48 of a sample rounds to nothing", 0.00003, 0},
      {"half a sample rounds away from zero", 0.5 / 16000, 1},
      {"1.5 samples round to two", 1.5 / 16000, 2},
      {"a negative pad adds nothing", -0.1, 0},
      {"a NaN pad adds nothing", kNaN, 0},
      {"an infinite pad adds nothing", kInfinity, 0},
      {"a negative infinite pad adds nothing", -kInfinity, 0},
  };
  const std::vector<float> samples = ramp(4800);
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TranscriptionSamples prepared = prepareTranscriptionSamples(samples, 16000, c.padSeconds, 0.3);
    EXPECT_EQ(prepared.sampleRate, 16000);
    // Stays at 0.3 even with a 1600-sample pad, so callers see the length of the speech and not of
    // the buffer.
    EXPECT_DOUBLE_EQ(prepared.durationSeconds, 0.3);
    // The iterator arithmetic below is only valid if the size is right, so a wrong size ends the
    // test here.
    ASSERT_EQ(prepared.samples.size(), c.expectedPadSamples + samples.size());
    const std::vector<float> pad(prepared.samples.begin(),
                                 prepared.samples.begin() + static_cast<std::ptrdiff_t>(c.expectedPadSamples));
    EXPECT_EQ(pad, std::vector<float>(c.expectedPadSamples, 0.0f));
    const std::vector<float> rest(prepared.samples.begin() + static_cast<std::ptrdiff_t>(c.expectedPadSamples),
                                  prepared.samples.end());
    EXPECT_EQ(rest, samples);
  }
}

TEST(PrepareTranscriptionSamplesTest, APadBeyondMemoryFailsInsteadOfOverflowing) {
  EXPECT_THROW(prepareTranscriptionSamples(ramp(4800), 16000, 1e300, 0.3), std::length_error);
}

TEST(StubStagesTest, DoNothingAndAnswerTheirFixedValues) {
  ManualExecutor main;
  StubAudioCaptureEngine engine;
  StubTranscriber transcriber;
  StubTextInserter inserter;
  EXPECT_FALSE(engine.onCapReached());
  EXPECT_FALSE(engine.onError());

  std::vector<RawTranscript> transcripts;
  // Starts empty so that an insert that never ran can't pass for one that answered false.
  std::optional<bool> inserted;
  auto run = launch(main, [&]() -> Task<void> {
    co_await engine.startRecording();
    co_await transcriber.prepare();
    co_await transcriber.warmUp();
    co_await transcriber.unload();
    transcripts.push_back(co_await transcriber.transcribe(ramp(8000), 16000));
    transcripts.push_back(co_await transcriber.transcribe({}, 0));
    transcripts.push_back(co_await transcriber.transcribe(ramp(10), kNaN));
    inserted = co_await inserter.insert("hello");
  });
  main.runUntilIdle();
  // Checked before the result is taken, since a stub that kept waiting would leave the task
  // unfinished.
  ASSERT_TRUE(run.isDone());
  run.result();

  // The duration is samples over rate: 8000 / 16000 is 0.5 s. A zero or NaN rate must give 0
  // rather than pass a NaN on, which would also never compare equal here.
  EXPECT_EQ(transcripts, (std::vector<RawTranscript>{{"", 0, 0.5, 0}, {"", 0, 0, 0}, {"", 0, 0, 0}}));
  EXPECT_EQ(inserted, false);
  // Stopping after a start still yields no samples, but names the pipeline's rate so the result is
  // well formed.
  EXPECT_EQ(engine.stopRecording(), (RecordedAudio{{}, 16000}));
  engine.cancelRecording();
  engine.shutdown();
}

// The stub's stream delivers nothing while the engine exists, and a reader is not left waiting
// after it.
TEST(StubStagesTest, TheStubStreamEndsWithTheEngine) {
  ManualExecutor main;
  // The outer optional tells whether the read has returned, the inner one whether it brought a
  // chunk; an ended stream is a set outer with an empty inner.
  std::optional<std::optional<AudioChunk>> chunk;
  auto engine = std::make_unique<StubAudioCaptureEngine>();
  auto stream = engine->chunks();
  auto reader = launch(main, [&]() -> Task<void> { chunk = co_await stream.next(); });
  main.runUntilIdle();
  EXPECT_FALSE(chunk.has_value());
  // Destroying the engine is what ends the stream, although the stream object itself lives on in
  // this test.
  engine.reset();
  main.runUntilIdle();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());
}

}  // namespace
}  // namespace murmly
