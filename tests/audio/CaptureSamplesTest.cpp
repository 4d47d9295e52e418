/*
 * Follows captured samples through the parts that process them: the level meter, the chunker that
 * cuts blocks of 1600, the accumulator that stores a recording up to a cap, and the session that
 * combines these. Chunks are handed out while recording goes on, and samples short of a full chunk
 * wait for more input or for finish(). The cap limits what is stored, not what is delivered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "audio/AudioChunker.h"
#include "audio/CaptureSession.h"
#include "audio/LevelMeter.h"
#include "audio/RecordingAccumulator.h"

namespace murmly {
namespace {

// Each value is its own position, so a lost, repeated or swapped sample shows up in a comparison.
// A start value lets one ramp continue another.
std::vector<float> ramp(std::size_t count, float start = 0) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), start);
  return samples;
}

TEST(LevelMeterTest, MapsRmsInDecibelsOntoZeroToOne) {
  struct Case {
    const char* name;
    std::vector<float> block;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected values fit 1 + dB/50, held between 0 and 1. An RMS of 0.1 is -20 dB and gives
  // 0.6, while 0.001 is -60 dB and falls to 0. A block containing NaN must read as silence and not
  // pass the NaN on.
  const Case cases[] = {
      {"empty", {}, 0},
      {"zeros", std::vector<float>(1600, 0), 0},
      {"NaN", {nan, 0.5f}, 0},
      {"full scale", std::vector<float>(1600, 1.0f), 1},
      {"above full scale clamps", std::vector<float>(10, 4.0f), 1},
      {"-20 dBFS", std::vector<float>(1600, 0.1f), 0.6f},
      {"-25 dBFS", std::vector<float>(100, std::pow(10.0f, -25.0f / 20)), 0.5f},
      {"below the floor", std::vector<float>(100, 0.001f), 0},
      {"sign does not matter", {-0.1f, 0.1f, -0.1f, 0.1f}, 0.6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(LevelMeter{}.level(c.block), c.expected, 1e-5);
  }
}

TEST(AudioChunkerTest, CutsWholeChunksAndCarriesTheRestOver) {
  AudioChunker chunker;
  EXPECT_TRUE(chunker.append(ramp(1599)).empty());
  // The braces make a single sample with the value 1599, not 1599 samples. It completes the chunk
  // begun by the ramp above.
  const auto chunks = chunker.append(std::vector<float>{1599});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples, ramp(1600));
  EXPECT_TRUE(chunker.buffer().empty());

  // 3300 samples make two chunks of 1600 and leave 100, the values 3200 to 3299.
  const auto two = chunker.append(ramp(3300));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].samples.front(), 1600);
  EXPECT_EQ(chunker.buffer(), ramp(100, 3200));

  // Empty input must neither release nor lose the carried samples.
  EXPECT_TRUE(chunker.append({}).empty());
  EXPECT_EQ(chunker.buffer().size(), 100u);
}

TEST(AudioChunkerTest, EachChunkCarriesItsOwnLevel) {
  AudioChunker chunker;
  // A loud chunk followed by a quiet one: a level measured over the whole input would give both
  // the same value.
  std::vector<float> input(1600, 1.0f);
  input.insert(input.end(), 1600, 0.1f);
  const auto chunks = chunker.append(input);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FLOAT_EQ(chunks[0].level, 1);
  EXPECT_NEAR(chunks[1].level, 0.6f, 1e-5);
}

TEST(RecordingAccumulatorTest, FillsTheCapExactlyOnceAndThenStops) {
  RecordingAccumulator accumulator;
  const AudioChunk chunk{std::vector<float>(1600, 0.5f), 0};
  // The cap is 3000 chunks of 1600 samples, or 300 s at 16 kHz. The loop appends 2999 of them, and
  // the next one fills it exactly.
  for (int i = 1; i < 3000; ++i) ASSERT_FALSE(accumulator.append(chunk)) << i;
  EXPECT_TRUE(accumulator.append(chunk));
  EXPECT_EQ(accumulator.samples().size(), 4'800'000u);
  // True marks the moment of reaching the cap, not the state of being full; isCapped() reports
  // that.
  EXPECT_FALSE(accumulator.append(chunk));
  EXPECT_EQ(accumulator.samples().size(), 4'800'000u);
  EXPECT_TRUE(accumulator.isCapped());
}

TEST(RecordingAccumulatorTest, AChunkCrossingTheCapKeepsOnlyWhatFits) {
  RecordingAccumulator accumulator(16000, 2500);
  EXPECT_FALSE(accumulator.append({ramp(1600), 0}));
  // The first chunk leaves room for 900 of the 2500 samples, so only the first 900 of this one are
  // kept.
  EXPECT_TRUE(accumulator.append({ramp(1600, 1600), 0}));
  EXPECT_EQ(accumulator.samples(), ramp(2500));
}

TEST(CaptureSessionTest, ReportsTheCapOnceAndKeepsDeliveringChunks) {
  CaptureSession session;
  session.begin();
  const std::vector<float> second(16000, 0.25f);
  int reports = 0;
  // Adding the bool counts the reports; 299 seconds stay one second short of the cap.
  for (int s = 0; s < 299; ++s) reports += session.ingest(second).capReached;
  EXPECT_EQ(reports, 0);
  const auto atCap = session.ingest(second);
  EXPECT_TRUE(atCap.capReached);
  EXPECT_EQ(atCap.chunks.size(), 10u);
  const auto after = session.ingest(second);
  EXPECT_FALSE(after.capReached);
  EXPECT_EQ(after.chunks.size(), 10u);
  session.ingest(std::vector<float>(700, 0.25f));  // carry-over beyond the cap

  const auto finished = session.finish(false);
  // The 700 late samples go out as the final chunk but are not added to the full recording.
  EXPECT_EQ(finished.recording.samples.size(), 4'800'000u);
  ASSERT_TRUE(finished.finalChunk);
  EXPECT_EQ(finished.finalChunk->samples.size(), 700u);
}

TEST(CaptureSessionTest, FinishingHandsOutTheCarryOverAsTheShortFinalChunk) {
  CaptureSession session;
  session.begin();
  EXPECT_TRUE(session.ingest(ramp(1000)).chunks.empty());
  // 1000 samples never filled a chunk, so finish() must put them into the recording as well as the
  // final chunk.
  const auto finished = session.finish(false);
  EXPECT_EQ(finished.recording.samples, ramp(1000));
  EXPECT_EQ(finished.recording.sampleRate, 16000);
  ASSERT_TRUE(finished.finalChunk);
  EXPECT_EQ(finished.finalChunk->samples, ramp(1000));
  EXPECT_FALSE(session.isAccumulating());
}

TEST(CaptureSessionTest, NothingAccumulatesOutsideARecordingOrWhenDiscarding) {
  struct Case {
    const char* name;
    bool begin;
    bool finishFirst;
    bool discard;
  };
  const Case cases[] = {
      {"never began", false, false, false},
      {"after finishing", true, true, false},
      {"discarded", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSession session;
    if (c.begin) session.begin();
    if (c.finishFirst) session.finish(false);
    const auto ingested = session.ingest(ramp(4000));
    // The discarded case is left out because its session is still recording here and may hand out
    // chunks; only finish() drops its data.
    if (!c.begin || c.finishFirst) {
      EXPECT_TRUE(ingested.chunks.empty());
      EXPECT_FALSE(ingested.capReached);
    }
    // Calling finish() without a begin, or a second time, returns an empty result that still
    // carries the sample rate.
    const auto finished = session.finish(c.discard);
    EXPECT_TRUE(finished.recording.samples.empty());
    EXPECT_EQ(finished.recording.sampleRate, 16000);
    EXPECT_FALSE(finished.finalChunk);
  }
}

TEST(CaptureSessionTest, BeginningAgainDropsThePreviousRecording) {
  CaptureSession session;
  session.begin();
  // This leaves one full chunk and 400 carried samples behind. The second begin() must clear both,
  // or they would precede the ten new ones.
  session.ingest(ramp(2000));
  session.begin();
  session.ingest(ramp(10, 5));
  EXPECT_EQ(session.finish(false).recording.samples, ramp(10, 5));
}

}  // namespace
}  // namespace murmly
