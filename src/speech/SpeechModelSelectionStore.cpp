/*
 * Reads the stored model choice back through a check against the caller's catalogue, so an id that
 * the catalogue lacks is never returned from storage, and writes a new choice without such a
 * check.
 */
#include "speech/SpeechModelSelectionStore.h"

#include <algorithm>

#include "support/Logger.h"

namespace murmly {

SpeechModelID SpeechModelSelectionStore::resolveActiveModel(const std::vector<SpeechModelDescriptor>& catalog) const {
  const SpeechModelID fallback = SpeechModelDescriptor::defaultID();
  const auto stored = defaults_->stringForKey(kActiveModelKey);
  if (!stored) return fallback;
  const SpeechModelID id{*stored};
  // An empty catalogue matches nothing, so any stored id then gives the fallback.
  const bool known = std::any_of(catalog.begin(), catalog.end(), [&](const auto& d) { return d.id == id; });
  if (known) return id;
  appLogger("modelstore")
      .error("Persisted speech model %{public}s is not in this build's catalog; falling back to %{public}s",
             *stored, fallback.rawValue);
  return fallback;
}

void SpeechModelSelectionStore::persist(const SpeechModelID& id) const { defaults_->set(kActiveModelKey, id.rawValue); }

}  // namespace murmly
