#pragma once

#include "speech/models/ModelAvailability.h"
#include "speech/models/ModelInventory.h"
#include "speech/models/SpeechModelID.h"

namespace murmly {

// What the speech-model store publishes: its active model, that model's availability and the
// whole inventory, taken at one moment.
struct ModelStoreSnapshot {
  SpeechModelID activeModel;
  ModelAvailability availability;
  ModelInventory inventory;

  bool operator==(const ModelStoreSnapshot&) const = default;

  // The snapshot of an inventory: its active model and the availability derived from it.
  static ModelStoreSnapshot of(const ModelInventory& inventory) {
    return {inventory.activeModel, ModelAvailability::of(inventory), inventory};
  }
};

}  // namespace murmly
