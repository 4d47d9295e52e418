#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace murmly {

class ThreadPool;

// The preprocessor's parameters, read from its config.json.
struct MelConfig {
  std::size_t sampleRate = 16000;
  std::size_t nFft = 512;
  std::size_t windowLength = 400;  // samples (window_size 0.025 s)
  std::size_t hopLength = 160;     // samples (window_stride 0.01 s)
  std::size_t features = 128;
  float preemphasis = 0.97f;
  float logZeroGuard = 5.9604644775390625e-08f;  // 2^-24, added before the log

  std::size_t bins() const { return nFft / 2 + 1; }
  // STFT frames for a number of samples (centred frames): 1 + N / hop.
  std::size_t frameCount(std::size_t samples) const { return 1 + samples / hopLength; }
  // Frames that count: the last STFT frame is padding, so N / hop.
  std::size_t validFrameCount(std::size_t samples) const { return samples / hopLength; }

  // The reason these values cannot work, or an empty text.
  std::string validate() const;
};

// Normalised log-mel features, time-major: frame t's features at values[t*features ...].
// Frames from validFrames on are zero.
struct MelFeatures {
  std::vector<float> values;
  std::size_t frames = 0;
  std::size_t validFrames = 0;
  std::size_t features = 0;
};

// Turns 16 kHz samples into the encoder's input: pre-emphasis, a centred STFT with the
// symmetric Hann window zero-padded to n_fft, power, the mel filterbank, log with the zero
// guard, and per-feature normalisation (unbiased std + 1e-5) over the valid frames.
// Non-finite samples count as 0. Immutable after construction; compute() may run on several
// threads at once.
class MelFrontend {
 public:
  // window: windowLength values; filterbank: [features x bins] row-major.
  MelFrontend(MelConfig config, std::vector<float> window, std::vector<float> filterbank);

  // pool: frames are split across it when given.
  MelFeatures compute(std::span<const float> samples, ThreadPool* pool = nullptr) const;
  // The log-mel values before normalisation, [frames x features], for tests.
  std::vector<float> logMel(std::span<const float> samples) const;
  // The same in double: the form normalisation starts from. Quiet input has per-feature
  // deviations near 1e-5, and dividing by them magnifies a float32 rounding of the log-mel
  // (about 1e-6 of a value near -16) to errors past 0.1.
  std::vector<double> logMelDouble(std::span<const float> samples, ThreadPool* pool = nullptr) const;

  const MelConfig& config() const { return config_; }

  // w[n] = 0.5 - 0.5 cos(2 pi n / (length - 1)).
  static std::vector<float> symmetricHann(std::size_t length);
  // The Slaney-scale, Slaney-normalised triangular filterbank, [mels x (nFft/2+1)].
  static std::vector<float> slaneyFilterbank(double sampleRate, std::size_t nFft,
                                             std::size_t mels, double fmin, double fmax);

 private:
  MelConfig config_;
  std::vector<float> window_;  // already placed in the n_fft frame (zeros around)
  std::vector<float> filterbank_;
  std::vector<std::size_t> firstBin_, lastBin_;  // each filter's non-zero range [first, last)
  std::vector<std::complex<double>> twiddles_;
  std::vector<std::size_t> bitReverse_;
};

}  // namespace murmly
