#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace murmly::testing {

// Writes a WAV file of 16-bit PCM (or 32-bit float) frames; `frames` interleaved samples per
// channel in [-1, 1].
inline void writeWav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     const std::vector<float>& interleaved, bool floating = false) {
  std::ofstream out(path, std::ios::binary);
  auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const std::uint16_t bytes = floating ? 4 : 2;
  const auto dataSize = static_cast<std::uint32_t>(interleaved.size() * bytes);
  out.write("RIFF", 4);
  put32(36 + dataSize);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(floating ? 3 : 1);
  put16(channels);
  put32(rate);
  put32(rate * channels * bytes);
  put16(static_cast<std::uint16_t>(channels * bytes));
  put16(static_cast<std::uint16_t>(bytes * 8));
  out.write("data", 4);
  put32(dataSize);
  for (float v : interleaved) {
    if (floating) {
      out.write(reinterpret_cast<const char*>(&v), 4);
    } else {
      const float clamped = std::fmax(-1.0f, std::fmin(1.0f, v));
      put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767))));
    }
  }
}

// `seconds` of a sine of `hz` at amplitude 0.5 on every channel, interleaved.
inline std::vector<float> sineFrames(std::uint32_t rate, std::uint16_t channels, double seconds, double hz = 440) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples;
  samples.reserve(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) samples.push_back(v);
  }
  return samples;
}

// The dominant frequency of a mono signal at `rate`, to the nearest 10 Hz, from its zero
// crossings (good enough for a clean tone).
inline double frequencyOf(const std::vector<float>& samples, double rate = 16000) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return std::round(static_cast<double>(crossings) / 2 / (static_cast<double>(samples.size()) / rate) / 10) * 10;
}

}  // namespace murmly::testing
