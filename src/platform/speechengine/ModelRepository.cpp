/*
 * Ties a model version to its names on the hub and on disk, and answers from them what to
 * download, whether it is installed and how to load it. forVersion is the single source of the
 * folder name, which modelFolderBeside puts next to the engine path for both isModelInstalled and
 * loadModels. The artifact names listed for v3 must agree with those ModelSet opens, or a finished
 * download would not load.
 */
#include "platform/speechengine/ModelRepository.h"

#include "platform/speechengine/ArtifactReader.h"
#include "platform/speechengine/ModelLoadError.h"

namespace murmly {
namespace {

// The hub account whose repositories hold models in this engine's folder format.
constexpr const char* kHubOwner = "murmly";

}  // namespace

ModelRepository ModelRepository::forVersion(AsrModelVersion version) {
  // For "parakeet-tdt-0.6b-v3" this gives the identifier "murmly/parakeet-tdt-0.6b-v3-coreml", the
  // name "parakeet-tdt-0.6b-v3-coreml" and the folder "parakeet-tdt-0.6b-v3". The values follow
  // the field order of the struct.
  auto make = [version](std::string folder) {
    return ModelRepository{std::string(kHubOwner) + "/" + folder + "-coreml", folder + "-coreml", folder, version};
  };
  switch (version) {
    case AsrModelVersion::parakeetTdt06bV3: return make("parakeet-tdt-0.6b-v3");
    case AsrModelVersion::parakeetTdt06bV2: return make("parakeet-tdt-0.6b-v2");
    case AsrModelVersion::parakeetTdtCtc110m: return make("parakeet-tdt_ctc-110m");
  }
  // Reached just for a value outside the enumerators.
  return make("parakeet-tdt-0.6b-v3");
}

std::vector<std::string> ModelRepository::artifacts(const std::optional<std::string>& variant) const {
  const std::string preprocessor = "Preprocessor.mlmodelc";
  const std::string decoder = "Decoder.mlmodelc";
  switch (version) {
    case AsrModelVersion::parakeetTdtCtc110m: return {preprocessor, decoder, "JointDecision.mlmodelc"};
    case AsrModelVersion::parakeetTdt06bV2: return {preprocessor, "Encoder.mlmodelc", decoder, "JointDecision.mlmodelc"};
    // v3 is the one version whose list depends on `variant`; the other two ignore it.
    case AsrModelVersion::parakeetTdt06bV3: break;
  }
  std::vector<std::string> list{preprocessor};
  // No variant adds both encoders, int8 first; a text other than the two names adds neither.
  if (!variant || *variant == "int8") list.push_back(encoderArtifact(EncoderVariant::balancedInt8));
  if (!variant || *variant == "int4") list.push_back(encoderArtifact(EncoderVariant::compactInt4));
  list.push_back(decoder);
  list.push_back("JointDecisionv3.mlmodelc");
  return list;
}

std::filesystem::path modelFolderBeside(const std::filesystem::path& enginePath, AsrModelVersion version) {
  // Only the parent of `enginePath` is used; its last component is not compared with anything. A
  // trailing slash would make that component part of the parent, so pass the path without one.
  return enginePath.parent_path() / ModelRepository::forVersion(version).folderName;
}

bool isModelInstalled(const std::filesystem::path& enginePath, AsrModelVersion version, bool int4) {
  const auto folder = modelFolderBeside(enginePath, version);
  // For v3 just the encoder of the asked precision has to exist, so int8 can be installed while
  // int4 is not. The other versions ignore `int4`.
  if (version == AsrModelVersion::parakeetTdt06bV3) {
    return ModelSet::isInstalled(folder, int4 ? EncoderVariant::compactInt4 : EncoderVariant::balancedInt8);
  }
  std::error_code error;
  for (const auto& artifact : ModelRepository::forVersion(version).artifacts(std::nullopt)) {
    for (const char* file : kArtifactFiles) {
      // With the error_code overload a path that cannot be examined counts as not installed and
      // does not throw.
      if (!std::filesystem::is_regular_file(folder / artifact / file, error)) return false;
    }
  }
  return std::filesystem::is_regular_file(folder / kVocabularyFileName, error);
}

std::shared_ptr<const ModelSet> loadModels(const std::filesystem::path& enginePath, AsrModelVersion version,
                                           bool int4) {
  // Refused before the disk is touched. isModelInstalled may therefore answer true for a version
  // that this function rejects.
  if (version != AsrModelVersion::parakeetTdt06bV3) {
    throw ModelLoadError("This speech engine runs only Parakeet TDT 0.6B v3, not " +
                         ModelRepository::forVersion(version).name);
  }
  return ModelSet::load(modelFolderBeside(enginePath, version),
                        int4 ? EncoderVariant::compactInt4 : EncoderVariant::balancedInt8);
}

void prepareArtifact(const std::filesystem::path& folder, const std::string& artifact) {
  std::string kind;
  // Prefixes let variants share a kind: "EncoderInt4.mlmodelc" is an encoder and
  // "JointDecisionv3.mlmodelc" a joint. The kind texts are the same ones ModelSet::load passes to
  // its readers. Tensor shapes are not compared here; that happens in the load.
  if (artifact.starts_with("Preprocessor")) kind = "preprocessor";
  else if (artifact.starts_with("Encoder")) kind = "encoder";
  else if (artifact.starts_with("Decoder")) kind = "decoder";
  else if (artifact.starts_with("JointDecision")) kind = "joint";
  else throw ModelLoadError(artifact + ": not a model artifact of this engine");
  // Reading the config and opening the weights checks the format, the kind and the tensor table.
  ArtifactReader reader(folder, artifact, kind);
}

}  // namespace murmly
