/*
 * Derives the encoder's output length and checks the hyperparameters. validate() returns the first
 * failed rule as text, and Encoder's constructor turns that into a ModelLoadError.
 */
#include "platform/speechengine/EncoderConfig.h"

namespace murmly {

std::size_t EncoderConfig::encodedLength(std::size_t melFrames) {
  std::size_t length = melFrames;
  // Each step halves the length, rounding up: 3000 gives 1500, 750, then 375, and 100 gives 50,
  // 25, 13. Zero is kept apart because length - 1 would wrap around.
  for (int i = 0; i < 3; ++i) length = length == 0 ? 0 : (length - 1) / 2 + 1;
  return length;
}

std::string EncoderConfig::validate() const {
  // The zero tests come first so that the remainder never divides by zero.
  if (dModel == 0 || nHeads == 0 || dModel % nHeads != 0) {
    return "d_model " + std::to_string(dModel) + " is not a multiple of n_heads " +
           std::to_string(nHeads);
  }
  if (dModel % 2 != 0) return "d_model " + std::to_string(dModel) + " must be even";
  if (nLayers == 0) return "n_layers must be at least 1";
  if (ffDim == 0) return "ff_dim must be at least 1";
  // An odd kernel pads both sides equally, 4 rows each for 9; zero counts as even and is refused
  // too.
  if (convKernelSize % 2 == 0) {
    return "conv_kernel_size " + std::to_string(convKernelSize) + " must be odd";
  }
  if (subsamplingFactor != 8) {
    return "subsampling_factor " + std::to_string(subsamplingFactor) + " is not 8";
  }
  if (subsamplingConvChannels == 0) return "subsampling_conv_channels must be at least 1";
  if (nMels == 0 || nMels % 8 != 0) {
    return "n_mels " + std::to_string(nMels) + " is not a multiple of 8";
  }
  if (xscaling) return "xscaling true is not supported";
  if (quantization == EncoderQuantization::int4 && (groupSize == 0 || groupSize % 2 != 0)) {
    return "group_size " + std::to_string(groupSize) + " must be even and positive";
  }
  return {};
}

const char* toString(EncoderQuantization quantization) {
  switch (quantization) {
    case EncoderQuantization::float32: return "float32";
    case EncoderQuantization::int8: return "int8";
    case EncoderQuantization::int4: return "int4";
  }
  return "?";
}

}  // namespace murmly
