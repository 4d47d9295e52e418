#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/speechengine/ModelSet.h"

namespace murmly {

// The model versions the engine knows by name. It runs Parakeet TDT 0.6B v3; the others are
// known so that their folders and repositories can be named, and fail to load.
enum class AsrModelVersion { parakeetTdt06bV3, parakeetTdt06bV2, parakeetTdtCtc110m };

// A model repository on the model hub and the folder it fills below the models root.
struct ModelRepository {
  std::string hubIdentifier;  // "owner/name", the path on the hub
  std::string name;           // the repository's name, e.g. "parakeet-tdt-0.6b-v3-coreml"
  std::string folderName;     // the local folder, the name without "-coreml"
  AsrModelVersion version = AsrModelVersion::parakeetTdt06bV3;

  bool operator==(const ModelRepository&) const = default;

  static ModelRepository forVersion(AsrModelVersion version);

  // The artifact directories of the version (in load order); for v3 the encoder of `variant`
  // ("int8" or "int4"), both encoders when none.
  std::vector<std::string> artifacts(const std::optional<std::string>& variant) const;
};

inline constexpr const char* kVocabularyFileName = "parakeet_vocab.json";
// The two files of every artifact directory.
inline constexpr const char* kArtifactFiles[] = {"config.json", "model.safetensors"};

// The engine's presence check and load take the path of the repository ("<root>/<name>") and
// look in the folder beside it that bears the version's folder name.
std::filesystem::path modelFolderBeside(const std::filesystem::path& enginePath, AsrModelVersion version);

// True when every artifact file of the version and precision and the vocabulary exist in the
// folder beside `enginePath`. Files are committed whole (written under a temporary name and
// renamed), so a present file is a complete one.
bool isModelInstalled(const std::filesystem::path& enginePath, AsrModelVersion version, bool int4);

// Loads the model set from the folder beside `enginePath`. Never touches the network. Throws
// ModelLoadError for a missing or damaged file and for a version this engine does not run.
std::shared_ptr<const ModelSet> loadModels(const std::filesystem::path& enginePath, AsrModelVersion version,
                                           bool int4);

// Checks one downloaded artifact directory of `folder` (its config and the tensor table of its
// weights) so that a damaged file fails the download rather than the first dictation. Throws
// ModelLoadError naming the artifact.
void prepareArtifact(const std::filesystem::path& folder, const std::string& artifact);

}  // namespace murmly
