#pragma once

#include <string>

#include "speech/models/ModelAvailability.h"

namespace murmly {

// What trigger admission asks of the speech-model store: refresh the install state, then whether
// the active model can serve a dictation and its name for the refusal line. Main thread.
class SpeechModelReadiness {
 public:
  virtual ~SpeechModelReadiness() = default;
  virtual void refresh() = 0;
  virtual ModelAvailability availability() const = 0;
  virtual std::string activeModelName() const = 0;
};

}  // namespace murmly
