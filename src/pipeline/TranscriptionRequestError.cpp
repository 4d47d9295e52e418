/*
 * Builds the two request refusals and puts them into words. Both factories store their number in
 * the same payload field, and the kind decides whether the description reads it as seconds or as
 * hertz.
 */
#include "pipeline/TranscriptionRequestError.h"

#include "support/Format.h"

namespace murmly {

namespace {
// The minimum the text names, whatever minimum the failed check was given.
constexpr double kStatedMinimumSeconds = 0.3;
}  // namespace

TranscriptionRequestError TranscriptionRequestError::tooShort(double seconds) {
  return TranscriptionRequestError(Kind::tooShort, seconds);
}

TranscriptionRequestError TranscriptionRequestError::unexpectedSampleRate(double sampleRate) {
  return TranscriptionRequestError(Kind::unexpectedSampleRate, sampleRate);
}

std::optional<std::string> TranscriptionRequestError::errorDescription() const {
  switch (kind_) {
    case Kind::tooShort:
      // Only the first number comes from the payload: 0.25 reads "only 0.25 s of audio (the speech
      // model needs at least 0.30 s)".
      return formatString("only %.2f s of audio (the speech model needs at least %.2f s)", value_,
                          kStatedMinimumSeconds);
    case Kind::unexpectedSampleRate:
      return formatString("audio arrived at %.0f Hz, not the pipeline's 16 000 Hz", value_);
  }
  // Reached only by a kind outside the enumeration, since both cases return above.
  return std::nullopt;
}

std::string toString(TranscriptionRequestError::Kind kind) {
  switch (kind) {
    case TranscriptionRequestError::Kind::tooShort:
      return "tooShort";
    case TranscriptionRequestError::Kind::unexpectedSampleRate:
      return "unexpectedSampleRate";
  }
  return "unknown";
}

}  // namespace murmly
