/*
 * Checks the log-mel frontend from its parts up to its whole output. Window and filterbank are
 * tested first against known values and against the tensors stored with the tiny model, since
 * later tests reuse them as references. Frame counts, the log floor and a slow direct DFT then pin
 * down the raw log-mel values, and the last tests cover the normalised features from compute().
 * Both outputs are indexed frame by frame with 128 values per frame, so element t * 128 + m is
 * feature m of frame t.
 */
#include "platform/speechengine/MelFrontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <complex>
#include <numbers>
#include <random>

#include "TinyModel.h"
#include "platform/speechengine/EncoderConfig.h"

namespace murmly {
namespace {

MelFrontend realFrontend() {
  MelConfig config;
  return MelFrontend(config, MelFrontend::symmetricHann(config.windowLength),
                     MelFrontend::slaneyFilterbank(16000, config.nFft, config.features, 0, 8000));
}

TEST(MelFrontendTest, WindowIsTheSymmetricHann) {
  const auto window = MelFrontend::symmetricHann(400);
  ASSERT_EQ(window.size(), 400u);
  EXPECT_EQ(window[0], 0.0f);
  // The symmetric form divides by 399: sin²(pi / 399) is about 6.199e-05. The tolerance of 1e-8 is
  // far below the gap of about 3e-7 to the periodic value, so the two forms cannot be confused.
  EXPECT_NEAR(window[1], 6.1989e-05, 1e-8);  // a periodic window would give 6.1685e-05
  EXPECT_EQ(window[399], 0.0f);
  EXPECT_FLOAT_EQ(window[100], window[299]);
}

TEST(MelFrontendTest, FilterbankFollowsTheSlaneyFormula) {
  const auto bank = MelFrontend::slaneyFilterbank(16000, 512, 128, 0, 8000);
  ASSERT_EQ(bank.size(), 128u * 257u);
  // Worked by hand: 8000 Hz is about 45.245 Slaney mels, so 129 steps are 0.3507 mel or 23.38 Hz
  // each in the linear part. Filter 0 spans 0 to 46.77 Hz, and bin 1 lies at 31.25 Hz on its
  // falling side: (46.77 - 31.25) / 23.38 * 2 / 46.77 = 0.0284.
  EXPECT_NEAR(bank[1], 0.0284, 1e-4);
  // Filters are triangles: each row rises then falls, and no filter reaches the Nyquist bin's
  // far side with negative weight.
  for (std::size_t m = 0; m < 128; ++m) {
    float peak = 0;
    for (std::size_t k = 0; k < 257; ++k) {
      ASSERT_GE(bank[m * 257 + k], 0.0f);
      peak = std::max(peak, bank[m * 257 + k]);
    }
    // The narrowest filters span about 46.8 Hz while bins are 31.25 Hz apart, so each still
    // catches a bin. More filters or a shorter FFT could leave a row empty, and that feature would
    // then carry no signal.
    EXPECT_GT(peak, 0.0f) << "filter " << m << " is empty";
  }
  // Above 1 kHz the Slaney norm makes the filters' areas equal (2 / width times width / 2 = 1
  // in Hz); so the sum of each row times the bin width is close to 1.
  for (std::size_t m : {60u, 90u, 120u}) {
    double area = 0;
    for (std::size_t k = 0; k < 257; ++k) area += bank[m * 257 + k] * (8000.0 / 256.0);
    EXPECT_NEAR(area, 1.0, 0.05) << "filter " << m;
  }
}

// The generator of the test model builds its window and filterbank on its own; both must
// agree with the formulas here.
TEST(MelFrontendTest, StoredWindowAndFilterbankMatchTheFormulas) {
  const auto tensors = murmly::testing::readSafetensors(
      murmly::testing::tinyModelFolder() / "Preprocessor.mlmodelc" / "model.safetensors");
  // Reinterprets the raw tensor bytes as 32-bit floats. The memcpy avoids any demand on the
  // alignment of the byte buffer, and at() throws if the tensor name is absent.
  const auto floats = [&](const char* name) {
    const auto& bytes = tensors.at(name).bytes;
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
  };
  const auto window = floats("preprocessor.featurizer.window");
  const auto bank = floats("preprocessor.featurizer.fb");
  const auto expectedWindow = MelFrontend::symmetricHann(400);
  const auto expectedBank = MelFrontend::slaneyFilterbank(16000, 512, 128, 0, 8000);
  ASSERT_EQ(window.size(), expectedWindow.size());
  ASSERT_EQ(bank.size(), expectedBank.size());
  for (std::size_t i = 0; i < window.size(); ++i) ASSERT_NEAR(window[i], expectedWindow[i], 1e-6) << i;
  for (std::size_t i = 0; i < bank.size(); ++i) ASSERT_NEAR(bank[i], expectedBank[i], 1e-6) << i;
}

TEST(MelFrontendTest, FrameAndLengthArithmetic) {
  const MelConfig config;
  // Expected values follow from a hop of 160 samples: valid = samples / 160 rounded down, frames =
  // valid + 1, encoded = valid / 8 rounded up. For 176000 samples that is 1100, 1101 and 137.5
  // raised to 138. The cases 159 and 160 sit on either side of the first full hop.
  struct Case { std::size_t samples, frames, valid, encoded; };
  for (const Case c : {Case{176000, 1101, 1100, 138}, Case{0, 1, 0, 0}, Case{159, 1, 0, 0},
                       Case{160, 2, 1, 1}, Case{4800, 31, 30, 4}, Case{480000, 3001, 3000, 375}}) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(config.frameCount(c.samples), c.frames);
    EXPECT_EQ(config.validFrameCount(c.samples), c.valid);
    EXPECT_EQ(EncoderConfig::encodedLength(c.valid), c.encoded);
  }
}

TEST(MelFrontendTest, SilentBinsSitAtTheLogGuard) {
  const auto frontend = realFrontend();
  const std::vector<float> silence(1600, 0.0f);
  const auto logMel = frontend.logMel(silence);
  ASSERT_EQ(logMel.size(), 11u * 128u);
  // With no energy in any bin only the guard 2^-24 is left inside the logarithm, and ln(2^-24) =
  // -24 * 0.6931 = -16.6355.
  for (float value : logMel) ASSERT_NEAR(value, std::log(std::pow(2.0, -24)), 1e-4);
  EXPECT_NEAR(logMel[0], -16.6355, 1e-4);
  // Normalising a constant gives zeros, not NaN: the deviation is 0 and the epsilon is added.
  const auto features = frontend.compute(silence);
  for (float value : features.values) ASSERT_EQ(value, 0.0f);
}

// The FFT path against a direct DFT of the same pre-emphasised, windowed frame.
TEST(MelFrontendTest, LogMelMatchesADirectTransform) {
  const auto frontend = realFrontend();
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> samples(2000);
  for (auto& sample : samples) sample = uniform(generator);
  const auto logMel = frontend.logMel(samples);
  const auto window = MelFrontend::symmetricHann(400);
  const auto bank = MelFrontend::slaneyFilterbank(16000, 512, 128, 0, 8000);
  // Frames 0 and 1 start before the signal, at samples -200 and -40; frame 6 lies wholly inside;
  // frame 12, the last one, runs from 1720 to 2119 and so past the end at 2000. Both kinds of zero
  // padding are thus covered.
  for (std::size_t t : {0u, 1u, 6u, 12u}) {
    std::vector<double> frame(512, 0.0);
    for (std::size_t n = 0; n < 400; ++n) {
      // Frame t is centred on sample 160 * t, hence the 200 subtracted. The index must be signed
      // because early frames reach below zero.
      const long i = static_cast<long>(160 * t) - 200 + static_cast<long>(n);
      if (i < 0 || i >= static_cast<long>(samples.size())) continue;
      // The first sample has no predecessor and passes through pre-emphasis unchanged.
      const double previous = i > 0 ? samples[static_cast<std::size_t>(i - 1)] : 0.0;
      // The 400 windowed samples sit in the middle of the 512-point frame: (512 - 400) / 2 = 56.
      // Such a shift alters only the phase, which std::norm below discards, as it returns the
      // squared magnitude.
      frame[56 + n] = (samples[static_cast<std::size_t>(i)] - 0.97 * previous) * window[n];
    }
    for (std::size_t m : {0u, 5u, 40u, 127u}) {
      double mel = 0;
      for (std::size_t k = 0; k < 257; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t n = 0; n < 512; ++n) {
          sum += frame[n] * std::polar(1.0, -2.0 * std::numbers::pi * double(k * n) / 512.0);
        }
        mel += bank[m * 257 + k] * std::norm(sum);
      }
      SCOPED_TRACE(::testing::Message() << "frame " << t << " mel " << m);
      EXPECT_NEAR(logMel[t * 128 + m], std::log(mel + std::pow(2.0, -24)), 2e-4);
    }
  }
}

TEST(MelFrontendTest, NormalisesEachFeatureOverValidFramesOnly) {
  const auto frontend = realFrontend();
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A rising sweep, from roughly 130 Hz to 940 Hz at 16 kHz, so that the energy in a feature
    // changes from frame to frame. A steady tone would leave little spread to normalise.
    samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) +
                                                    1e-5 * static_cast<double>(i * i)));
  }
  const auto features = frontend.compute(samples);
  ASSERT_EQ(features.frames, 101u);
  ASSERT_EQ(features.validFrames, 100u);
  for (std::size_t m : {0u, 20u, 127u}) {
    double sum = 0, squares = 0;
    for (std::size_t t = 0; t < 100; ++t) sum += features.values[t * 128 + m];
    const double mean = sum / 100;
    for (std::size_t t = 0; t < 100; ++t) {
      squares += std::pow(features.values[t * 128 + m] - mean, 2);
    }
    EXPECT_NEAR(mean, 0.0, 1e-4) << m;
    // The divisor is 99, one less than the 100 valid frames. Dividing by 100 in the frontend would
    // give about 1.005 here and miss the tolerance.
    EXPECT_NEAR(std::sqrt(squares / 99), 1.0, 1e-3) << m;  // unbiased
    EXPECT_EQ(features.values[100 * 128 + m], 0.0f) << "the padding frame stays zero";
  }
}

TEST(MelFrontendTest, NonFiniteSamplesCountAsSilence) {
  const auto frontend = realFrontend();
  std::vector<float> clean(8000);
  for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  auto damaged = clean;
  clean[4000] = clean[4001] = 0.0f;
  damaged[4000] = std::numeric_limits<float>::quiet_NaN();
  damaged[4001] = std::numeric_limits<float>::infinity();
  // Exact equality requires the bad samples to be replaced before pre-emphasis, which would
  // otherwise carry them into sample 4002. A NaN that slipped through would also fail the
  // comparison, since NaN never equals itself.
  EXPECT_EQ(frontend.compute(damaged).values, frontend.compute(clean).values);
}

TEST(MelFrontendTest, OneValidFrameHasNoSpread) {
  const auto frontend = realFrontend();
  // 200 samples give 200 / 160 = 1 valid frame. The unbiased deviation would divide by 1 - 1 = 0,
  // so this case must yield zeros instead of NaN.
  std::vector<float> samples(200, 0.25f);
  const auto features = frontend.compute(samples);
  ASSERT_EQ(features.validFrames, 1u);
  for (float value : features.values) ASSERT_EQ(value, 0.0f);
}

}  // namespace
}  // namespace murmly
