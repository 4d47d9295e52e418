#pragma once

#include <string>

#include "support/Error.h"

namespace murmly {

// A model file the engine could not fetch: offline, a refused or failed connection, an HTTP
// status other than 200, a body cut short. `isTransient` marks failures worth another attempt
// (connection problems, time-outs, 408, 429 and 5xx answers).
class ModelDownloadError final : public DescribedError {
 public:
  ModelDownloadError(std::string description, bool transient, long httpStatus = 0)
      : DescribedError(std::move(description)), transient_(transient), httpStatus_(httpStatus) {}
  bool isTransient() const { return transient_; }
  // The answer's status, 0 when none arrived.
  long httpStatus() const { return httpStatus_; }
  std::string domain() const override { return "Murmly.SpeechEngine.ModelDownloadError"; }
  long code() const override { return 3; }

 private:
  bool transient_;
  long httpStatus_;
};

}  // namespace murmly
