/*
 * Reduces an inventory to the condition of its active model and words that condition as a status
 * line. The case is picked by of(), and statusLine() later formats the stored fraction or message
 * without going back to the inventory.
 */
#include "speech/models/ModelAvailability.h"

#include <cmath>

namespace murmly {

ModelAvailability ModelAvailability::of(const ModelInventory& inventory) {
  const auto state = inventory.state(inventory.activeModel);
  switch (state.kind()) {
    case ModelInventory::InstallationState::Kind::downloading:
      return downloading(state.fraction());
    case ModelInventory::InstallationState::Kind::failed:
      return failed(state.message());
    case ModelInventory::InstallationState::Kind::installed:
      return ready();
    // Also reached when the active model has no entry, since state() answers absent for it.
    case ModelInventory::InstallationState::Kind::absent:
      break;
  }
  return absent();
}

std::string ModelAvailability::statusLine(const std::string& modelName) const {
  const std::string prefix = "Speech model: " + modelName + " \u2014 ";
  switch (kind_) {
    case Kind::downloading: {
      // The store clamps fractions to 0...1; anything else (NaN included) is clamped here too
      // rather than printed as a garbage percentage.
      const double fraction = std::isnan(fraction_) ? 0.0 : std::fmin(std::fmax(fraction_, 0.0), 1.0);
      // A fraction of 0.125 gives 12.5, which rounds to "13 %"; 1.7 is first limited to 1 and
      // shows "100 %".
      return prefix + "downloading\u2026 " + std::to_string(std::llround(fraction * 100.0)) + " %";
    }
    case Kind::failed:
      return prefix + "failed: " + message_;
    case Kind::ready:
      return prefix + "ready";
    case Kind::absent:
      break;
  }
  return prefix + "not downloaded";
}

}  // namespace murmly
