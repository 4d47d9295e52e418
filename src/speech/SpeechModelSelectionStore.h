#pragma once

#include <vector>

#include "speech/HardwareProfile.h"
#include "speech/models/SpeechModelDescriptor.h"
#include "speech/models/SpeechModelID.h"
#include "support/UserDefaults.h"

namespace murmly {

// Where the choice of the active speech model survives restarts: the raw id under
// "speechModel.activeID" (no registered default). Also carries the machine's profile.
class SpeechModelSelectionStore {
 public:
  static constexpr const char* kActiveModelKey = "speechModel.activeID";

  // `defaults` must outlive the store; the composition root passes UserDefaults::standard().
  SpeechModelSelectionStore(UserDefaults& defaults, HardwareProfile hardware)
      : defaults_(&defaults), hardware_(std::move(hardware)) {}

  UserDefaults& defaults() const { return *defaults_; }
  const HardwareProfile& hardware() const { return hardware_; }

  // The stored id when an entry of `catalog` has it; otherwise the built-in catalogue's default
  // id. A stored id outside `catalog` is logged (error, "modelstore") and left in the defaults.
  SpeechModelID resolveActiveModel(const std::vector<SpeechModelDescriptor>& catalog) const;

  // Writes the id's raw value under the key.
  void persist(const SpeechModelID& id) const;

 private:
  UserDefaults* defaults_;
  HardwareProfile hardware_;
};

}  // namespace murmly
