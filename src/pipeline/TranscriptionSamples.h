#pragma once

#include <vector>

namespace murmly {

// The samples one recognition runs on, after the request check.
struct TranscriptionSamples {
  // The leading pad of silence followed by the samples passed in.
  std::vector<float> samples;
  // Always the pipeline's 16000.
  double sampleRate = 0;
  // Seconds of the samples passed in, without the pad.
  double durationSeconds = 0;

  bool operator==(const TranscriptionSamples&) const = default;
};

// The check every transcription goes through before recognition.
//
// Fails with TranscriptionRequestError::unexpectedSampleRate unless `sampleRate` is exactly 16000
// (checked first, so NaN fails here), then with tooShort when the audio is shorter than
// `minimumSeconds` (equal is accepted; a NaN minimum fails). Otherwise answers the samples
// behind `leadingPadSeconds` × 16000 zero samples (rounded half away from zero; fewer than one
// adds nothing, and so does a pad that is not a finite number). A pad too long for memory fails
// with std::length_error.
TranscriptionSamples prepareTranscriptionSamples(std::vector<float> samples, double sampleRate,
                                                 double leadingPadSeconds, double minimumSeconds);

}  // namespace murmly
