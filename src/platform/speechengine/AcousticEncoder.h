#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace murmly {

class ThreadPool;

// Intermediate results of one encoder pass, kept only when a caller asks for them (tests
// comparing against the reference). Each tensor is [frames x dModel], row-major.
struct EncoderTrace {
  std::vector<float> subsampling;          // after pre_encode.out
  std::vector<std::vector<float>> layers;  // after each Conformer layer (its final norm)
};

// The encoder as the recogniser sees it: normalised mel frames in, encoder frames out.
//
// mel holds `frames` valid mel frames, time-major: frame t's nMels features at
// mel[t*nMels .. t*nMels+nMels). The answer is [encodedLength(frames) x dModel], row-major.
// encode() is const and must be callable from several threads at once on distinct inputs:
// long audio runs up to four windows concurrently. Zero frames give an empty answer.
class AcousticEncoder {
 public:
  virtual ~AcousticEncoder() = default;
  virtual std::vector<float> encode(std::span<const float> mel, std::size_t frames,
                                    EncoderTrace* trace = nullptr) const = 0;
  // The compute threads the encoder runs on, which the recogniser lends the decoder between
  // encoder passes; null when it has none.
  virtual ThreadPool* computePool() const { return nullptr; }
};

}  // namespace murmly
