/*
 * Answers from recorded states and a given catalogue what a deletion may remove and how much space
 * deletions would free. Both answers rest on the same test of which models keep their files, and
 * reclaimableBytes() asks deletionPlan() about each catalogue entry.
 */
#include "speech/models/ModelInventory.h"

#include <set>

namespace murmly {
namespace {

// A downloading model counts too, because it needs the shared files once it finishes. A failed one
// does not hold them back.
bool keepsFiles(const ModelInventory::InstallationState& state) {
  return state.kind() == ModelInventory::InstallationState::Kind::installed ||
         state.kind() == ModelInventory::InstallationState::Kind::downloading;
}

}  // namespace

ModelInventory::InstallationState ModelInventory::state(const SpeechModelID& id) const {
  auto found = states.find(id);
  return found != states.end() ? found->second : InstallationState::absent();
}

ModelDeletionPlan ModelInventory::deletionPlan(const SpeechModelID& id,
                                               const std::vector<SpeechModelDescriptor>& catalog) const {
  // Checked before the install state, so an active model that is absent is reported as refused,
  // not as not installed.
  if (id == activeModel) return ModelDeletionPlan::refusedActive();
  if (state(id).kind() != InstallationState::Kind::installed) return ModelDeletionPlan::notInstalled();

  const SpeechModelDescriptor* model = nullptr;
  for (const auto& entry : catalog) {
    if (entry.id == id) {
      model = &entry;
      break;
    }
  }
  if (model == nullptr) return ModelDeletionPlan::notInstalled();

  for (const auto& sibling : catalog) {
    if (sibling.id == id || sibling.storage.repoFolder != model->storage.repoFolder) continue;
    if (keepsFiles(state(sibling.id))) return ModelDeletionPlan::remove(model->storage.exclusiveArtifacts, false);
  }
  std::vector<std::string> artifacts = model->storage.exclusiveArtifacts;
  artifacts.insert(artifacts.end(), model->storage.sharedArtifacts.begin(), model->storage.sharedArtifacts.end());
  return ModelDeletionPlan::remove(std::move(artifacts), true);
}

std::int64_t ModelInventory::reclaimableBytes(const std::vector<SpeechModelDescriptor>& catalog) const {
  std::map<std::string, std::int64_t> sizes;
  std::set<std::string> kept;
  for (const auto& model : catalog) {
    const bool deletable = deletionPlan(model.id, catalog).kind() == ModelDeletionPlan::Kind::remove;
    const bool keeps = keepsFiles(state(model.id));
    auto account = [&](const std::string& artifact) {
      // The folder is part of the key, so equal file names in different folders stay apart while a
      // shared file is counted once.
      const std::string key = model.storage.repoFolder + "/" + artifact;
      // Shared files are entered even if this model's own plan would spare them, since deleting
      // all deletable siblings frees them too. With Balanced active and both installed, Balanced
      // puts the shared files in `kept`, leaving Compact's encoder: 298790474 bytes.
      if (deletable) {
        auto size = model.artifactBytes.find(artifact);
        sizes[key] = size != model.artifactBytes.end() ? size->second : 0;
      } else if (keeps) {
        kept.insert(key);
      }
    };
    for (const auto& artifact : model.storage.exclusiveArtifacts) account(artifact);
    for (const auto& artifact : model.storage.sharedArtifacts) account(artifact);
  }
  std::int64_t total = 0;
  for (const auto& [key, size] : sizes) {
    if (!kept.contains(key)) total += size;
  }
  return total;
}

}  // namespace murmly
