#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/speechengine/ModelHubClient.h"
#include "platform/speechengine/ModelRepository.h"
#include "platform/speechengine/ModelSet.h"
#include "speech/ModelBackend.h"
#include "support/Executor.h"

namespace murmly {

class ProgressBox;

// The compute units a model file is prepared for. This engine runs on the CPU: the plan is
// kept as the model's description and does not change how it runs.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

// The production model backend: the speech models' files under the models root, fetched from
// the model hub by the speech engine's downloader, and the load for the transcriber.
//
// Downloads of one model folder run one at a time (the two catalogue models share a folder, so
// their downloads and a forced re-download never write or remove the same files at once). The
// blocking work runs on `worker`.
class ParakeetModelBackend final : public ModelBackend {
 public:
  struct Options {
    std::filesystem::path modelsRoot;  // empty: SpeechModelStore::modelsRoot()
    std::string hubBaseAddress;        // empty: the address configured in the user defaults
    Duration retryBaseDelay = seconds(1);
    Executor* worker = nullptr;        // null: WorkerPool::shared()
  };

  ParakeetModelBackend();
  // `checkpoint`: where v3 is made from. The default constructor converts the public NeMo
  // checkpoint; none fetches the model folder's files as they are (the loopback hub of tests).
  explicit ParakeetModelBackend(Options options, std::optional<NemoCheckpointSource> checkpoint = std::nullopt);

  // Switches the speech engine offline; the composition root calls it first at launch.
  static void enterOfflineMode();

  static AsrModelVersion engineModelVersion(ParakeetCheckpoint checkpoint);
  static ModelRepository engineRepository(ParakeetCheckpoint checkpoint);
  // "int8" or "int4" for v3; none for the other checkpoints.
  static std::optional<std::string> downloadVariant(const SpeechModelDescriptor& model);
  static std::vector<std::pair<std::string, ComputeUnits>> computeUnitsPlan(const SpeechModelDescriptor& model);

  const std::filesystem::path& modelsRoot() const { return modelsRoot_; }
  // <root>/<repoFolder>: where the files lie.
  std::filesystem::path modelFolder(const SpeechModelDescriptor& model) const;
  // <root>/<repoFolder>-coreml: what the engine's presence check and load are handed.
  std::filesystem::path enginePath(const SpeechModelDescriptor& model) const;

  bool isInstalled(const SpeechModelDescriptor& model) const override;
  Task<void> download(SpeechModelDescriptor model, bool force, std::function<void(double)> progress) override;
  void deleteModel(const SpeechModelDescriptor& model, bool keepingShared) override;
  std::optional<std::int64_t> bytesOnDisk(const SpeechModelDescriptor& model) const override;

  // Loads the model set from disk on the worker; never fetches anything.
  Task<std::shared_ptr<const ModelSet>> load(SpeechModelDescriptor model) const;

  // Fetches "parakeet_vocab.json" into the model folder when it is missing; the file counts as
  // prepared for the progress either way. Blocking.
  void fetchVocabularyIfMissing(const SpeechModelDescriptor& model, const ModelRepository& repository,
                                ProgressBox& box, std::stop_token stop) const;

 private:
  void downloadBlocking(const SpeechModelDescriptor& model, bool force, std::function<void(double)> progress,
                        std::stop_token stop) const;

  std::filesystem::path modelsRoot_;
  ModelHubClient hub_;
  Executor* worker_;
};

}  // namespace murmly
