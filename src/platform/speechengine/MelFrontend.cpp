#include "platform/speechengine/MelFrontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/compute/ThreadPool.h"

namespace murmly {

std::string MelConfig::validate() const {
  if (nFft < 2 || (nFft & (nFft - 1)) != 0) {
    return "n_fft " + std::to_string(nFft) + " is not a power of two";
  }
  if (windowLength < 2 || windowLength > nFft) {
    return "window of " + std::to_string(windowLength) + " samples does not fit n_fft " +
           std::to_string(nFft);
  }
  if (hopLength == 0) return "window_stride gives a hop of 0 samples";
  if (features == 0) return "features must be at least 1";
  if (!(logZeroGuard > 0)) return "log_zero_guard must be positive";
  return {};
}

std::vector<float> MelFrontend::symmetricHann(std::size_t length) {
  std::vector<float> window(length);
  for (std::size_t n = 0; n < length; ++n) {
    window[n] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                             static_cast<double>(length - 1)));
  }
  return window;
}

std::vector<float> MelFrontend::slaneyFilterbank(double sampleRate, std::size_t nFft,
                                                 std::size_t mels, double fmin, double fmax) {
  constexpr double kLinearStep = 200.0 / 3.0;
  constexpr double kBreakHz = 1000.0;
  const double breakMel = kBreakHz / kLinearStep;
  const double logStep = std::log(6.4) / 27.0;
  const auto toMel = [&](double hz) {
    return hz < kBreakHz ? hz / kLinearStep : breakMel + std::log(hz / kBreakHz) / logStep;
  };
  const auto toHz = [&](double mel) {
    return mel < breakMel ? mel * kLinearStep : kBreakHz * std::exp(logStep * (mel - breakMel));
  };
  const std::size_t bins = nFft / 2 + 1;
  std::vector<double> points(mels + 2);
  const double low = toMel(fmin), high = toMel(fmax);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = toHz(low + (high - low) * static_cast<double>(i) / static_cast<double>(mels + 1));
  }
  std::vector<float> bank(mels * bins, 0.0f);
  for (std::size_t m = 0; m < mels; ++m) {
    const double left = points[m], centre = points[m + 1], right = points[m + 2];
    const double norm = 2.0 / (right - left);
    for (std::size_t k = 0; k < bins; ++k) {
      const double hz = static_cast<double>(k) * sampleRate / static_cast<double>(nFft);
      const double rising = (hz - left) / (centre - left);
      const double falling = (right - hz) / (right - centre);
      bank[m * bins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return bank;
}

MelFrontend::MelFrontend(MelConfig config, std::vector<float> window,
                         std::vector<float> filterbank)
    : config_(config), window_(config.nFft, 0.0f), filterbank_(std::move(filterbank)) {
  const std::size_t offset = (config_.nFft - config_.windowLength) / 2;
  std::copy(window.begin(), window.end(), window_.begin() + static_cast<std::ptrdiff_t>(offset));
  const std::size_t bins = config_.bins();
  firstBin_.assign(config_.features, 0);
  lastBin_.assign(config_.features, 0);
  for (std::size_t m = 0; m < config_.features; ++m) {
    const float* row = filterbank_.data() + m * bins;
    std::size_t first = 0, last = bins;
    while (first < bins && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    firstBin_[m] = first;
    lastBin_[m] = last;
  }
  const std::size_t n = config_.nFft;
  twiddles_.resize(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    twiddles_[k] = {std::cos(angle), std::sin(angle)};
  }
  bitReverse_.resize(n);
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t reversed = 0;
    for (std::size_t b = 0; b < bits; ++b) reversed |= ((i >> b) & 1u) << (bits - 1 - b);
    bitReverse_[i] = reversed;
  }
}

std::vector<float> MelFrontend::logMel(std::span<const float> samples) const {
  const auto values = logMelDouble(samples);
  return std::vector<float>(values.begin(), values.end());
}

std::vector<double> MelFrontend::logMelDouble(std::span<const float> samples, ThreadPool* pool) const {
  const std::size_t n = config_.nFft, bins = config_.bins(), features = config_.features;
  const std::size_t frames = config_.frameCount(samples.size());
  std::vector<double> out(frames * features);
  const auto half = static_cast<std::ptrdiff_t>(n / 2);
  const auto count = static_cast<std::ptrdiff_t>(samples.size());
  // Pre-emphasis folded into the framing: y[i] = x[i] - 0.97 x[i-1], y[0] = x[0].
  const double preemphasis = config_.preemphasis;
  const auto emphasised = [&](std::ptrdiff_t i) -> double {
    if (i < 0 || i >= count) return 0.0;
    // A non-finite sample (a damaged recording) counts as silence: one NaN would otherwise
    // spread through its window's normalisation and turn the whole window into noise tokens.
    const auto at = [&](std::ptrdiff_t j) {
      const double value = samples[static_cast<std::size_t>(j)];
      return std::isfinite(value) ? value : 0.0;
    };
    return at(i) - (i > 0 ? preemphasis * at(i - 1) : 0.0);
  };
  // Frames are independent, so blocks of them go to the pool's threads: serial, the frontend
  // was a few milliseconds of a short transcription with every other thread waiting.
  constexpr std::size_t kFramesPerTask = 32;
  const auto block = [&](std::size_t task) {
    // Double precision: far from a strong tone the bins hold leakage some 1e-8 of the peak, and
    // normalisation by a small deviation magnifies float rounding there well past 1e-3.
    std::vector<std::complex<double>> buffer(n);
    std::vector<double> power(bins);
    const std::size_t end = std::min(frames, (task + 1) * kFramesPerTask);
    for (std::size_t t = task * kFramesPerTask; t < end; ++t) {
      const auto start = static_cast<std::ptrdiff_t>(t * config_.hopLength) - half;
      for (std::size_t i = 0; i < n; ++i) {
        const double w = window_[i];
        buffer[bitReverse_[i]] = {w == 0.0 ? 0.0 : w * emphasised(start + static_cast<std::ptrdiff_t>(i)), 0.0};
      }
      for (std::size_t size = 2; size <= n; size <<= 1) {
        const std::size_t halfSize = size / 2, step = n / size;
        for (std::size_t base = 0; base < n; base += size) {
          for (std::size_t j = 0; j < halfSize; ++j) {
            const auto twiddled = buffer[base + j + halfSize] * twiddles_[j * step];
            buffer[base + j + halfSize] = buffer[base + j] - twiddled;
            buffer[base + j] += twiddled;
          }
        }
      }
      for (std::size_t k = 0; k < bins; ++k) {
        power[k] = buffer[k].real() * buffer[k].real() + buffer[k].imag() * buffer[k].imag();
      }
      double* row = out.data() + t * features;
      for (std::size_t m = 0; m < features; ++m) {
        const float* filter = filterbank_.data() + m * bins;
        double sum = 0.0;
        for (std::size_t k = firstBin_[m]; k < lastBin_[m]; ++k) sum += filter[k] * power[k];
        row[m] = std::log(sum + static_cast<double>(config_.logZeroGuard));
      }
    }
  };
  parallelForOrInline(pool, (frames + kFramesPerTask - 1) / kFramesPerTask, block);
  return out;
}

MelFeatures MelFrontend::compute(std::span<const float> samples, ThreadPool* pool) const {
  MelFeatures result;
  result.features = config_.features;
  result.frames = config_.frameCount(samples.size());
  result.validFrames = config_.validFrameCount(samples.size());
  auto logMel = logMelDouble(samples, pool);
  const std::size_t features = config_.features, valid = result.validFrames;
  // Each feature is first taken relative to its value in frame 0: the statistics then work on
  // the small differences, not on values near -16 whose tiny spread a plain sum would round
  // away, and a constant feature comes out exactly zero.
  if (valid > 0) {
    const std::vector<double> origin(logMel.begin(), logMel.begin() + static_cast<std::ptrdiff_t>(features));
    for (std::size_t t = 0; t < valid; ++t) {
      for (std::size_t m = 0; m < features; ++m) logMel[t * features + m] -= origin[m];
    }
  }
  std::vector<double> mean(features, 0.0), squares(features, 0.0);
  for (std::size_t t = 0; t < valid; ++t) {
    for (std::size_t m = 0; m < features; ++m) mean[m] += logMel[t * features + m];
  }
  for (std::size_t m = 0; m < features; ++m) mean[m] /= static_cast<double>(std::max<std::size_t>(valid, 1));
  for (std::size_t t = 0; t < valid; ++t) {
    for (std::size_t m = 0; m < features; ++m) {
      const double d = logMel[t * features + m] - mean[m];
      squares[m] += d * d;
    }
  }
  std::vector<double> divisor(features);  // the deviation plus epsilon
  for (std::size_t m = 0; m < features; ++m) {
    // Unbiased estimate; one frame has no spread (0/0, taken as 0). The
    // epsilon goes on the deviation, not the variance.
    const double deviation = valid > 1 ? std::sqrt(squares[m] / static_cast<double>(valid - 1)) : 0.0;
    divisor[m] = deviation + 1e-5;
  }
  // Rounded to float only once normalised; frames from `valid` on stay zero.
  result.values.assign(result.frames * features, 0.0f);
  for (std::size_t t = 0; t < valid; ++t) {
    const double* in = logMel.data() + t * features;
    float* row = result.values.data() + t * features;
    for (std::size_t m = 0; m < features; ++m) row[m] = static_cast<float>((in[m] - mean[m]) / divisor[m]);
  }
  return result;
}

}  // namespace murmly
