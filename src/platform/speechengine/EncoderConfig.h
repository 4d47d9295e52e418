#pragma once

#include <cstddef>
#include <string>

namespace murmly {

// How the encoder's large matrices are stored (see docs/speech-model-format.md).
enum class EncoderQuantization { float32, int8, int4 };

// The encoder's hyperparameters, read from an encoder artifact's config.json.
struct EncoderConfig {
  EncoderQuantization quantization = EncoderQuantization::float32;
  std::size_t groupSize = 32;  // int4 group length along the input dimension
  std::size_t dModel = 1024;
  std::size_t nLayers = 24;
  std::size_t nHeads = 8;
  std::size_t ffDim = 4096;
  std::size_t convKernelSize = 9;
  std::size_t subsamplingFactor = 8;
  std::size_t subsamplingConvChannels = 256;
  std::size_t nMels = 128;
  bool xscaling = false;  // always false: the loader rejects true

  // Mel frequency bins left after the three stride-2 convolutions (128 -> 16).
  std::size_t subsampledFeatures() const { return nMels / subsamplingFactor; }
  std::size_t headDim() const { return dModel / nHeads; }

  // Encoder frames for a number of valid mel frames: L <- floor((L-1)/2)+1, three times.
  static std::size_t encodedLength(std::size_t melFrames);

  // The reason the values cannot describe a working encoder, or an empty text when they can.
  std::string validate() const;
};

const char* toString(EncoderQuantization quantization);

}  // namespace murmly
