#pragma once

#include <string>

#include "trigger/SpeechModelReadiness.h"

namespace murmly::testing {

// The speech-model store as trigger admission sees it, with the availability the test sets.
class FakeSpeechModelReadiness final : public SpeechModelReadiness {
 public:
  ModelAvailability answer = ModelAvailability::ready();
  int refreshes = 0;

  void refresh() override { ++refreshes; }
  ModelAvailability availability() const override { return answer; }
  std::string activeModelName() const override { return "Parakeet Balanced"; }
};

}  // namespace murmly::testing
