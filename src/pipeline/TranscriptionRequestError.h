#pragma once

#include <optional>
#include <string>

#include "support/Error.h"

namespace murmly {

// The refusal of a transcription request, before any recognition runs.
class TranscriptionRequestError final : public Error {
 public:
  enum class Kind {
    tooShort,
    unexpectedSampleRate,
  };

  // `seconds` of audio, fewer than the speech model needs.
  static TranscriptionRequestError tooShort(double seconds);
  // The audio arrived at `sampleRate`, not the pipeline's 16000.
  static TranscriptionRequestError unexpectedSampleRate(double sampleRate);

  Kind kind() const { return kind_; }
  // The seconds of tooShort or the rate of unexpectedSampleRate.
  double value() const { return value_; }

  // Same case with the same number. A NaN payload equals nothing, as the platform compares it.
  bool operator==(const TranscriptionRequestError& other) const {
    return kind_ == other.kind_ && value_ == other.value_;
  }

  std::optional<std::string> errorDescription() const override;
  std::string domain() const override { return "Murmly.TranscriptionRequestError"; }
  long code() const override { return static_cast<long>(kind_); }

 private:
  TranscriptionRequestError(Kind kind, double value) : kind_(kind), value_(value) {}

  Kind kind_;
  double value_;
};

// The case name: "tooShort", "unexpectedSampleRate".
std::string toString(TranscriptionRequestError::Kind kind);

}  // namespace murmly
