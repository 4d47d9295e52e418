#include "pipeline/TranscriptionSamples.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "pipeline/RecordedAudio.h"
#include "pipeline/TranscriptionRequestError.h"
#include "support/Format.h"

namespace murmly {

TranscriptionSamples prepareTranscriptionSamples(std::vector<float> samples, double sampleRate,
                                                 double leadingPadSeconds, double minimumSeconds) {
  // Written as negated comparisons so that a NaN fails each check it takes part in.
  if (!(sampleRate == kPipelineSampleRate)) throw TranscriptionRequestError::unexpectedSampleRate(sampleRate);

  const double duration = static_cast<double>(samples.size()) / kPipelineSampleRate;
  if (!(duration >= minimumSeconds)) throw TranscriptionRequestError::tooShort(duration);

  // std::round rounds halves away from zero. NaN and infinities never reach the integer
  // conversion below, which would be undefined for them.
  const double pad = std::round(leadingPadSeconds * kPipelineSampleRate);
  if (!std::isfinite(pad) || !(pad >= 1)) return {std::move(samples), kPipelineSampleRate, duration};

  const double room = static_cast<double>(samples.max_size() - samples.size());
  if (!(pad <= room)) {
    throw std::length_error(formatString("a leading pad of %f s does not fit in memory", leadingPadSeconds));
  }
  std::vector<float> padded(static_cast<std::size_t>(pad), 0.0f);
  padded.insert(padded.end(), samples.begin(), samples.end());
  return {std::move(padded), kPipelineSampleRate, duration};
}

}  // namespace murmly
