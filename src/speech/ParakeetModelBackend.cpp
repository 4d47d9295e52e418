/*
 * Translates catalogue models into the speech engine's versions, repositories and artifact names,
 * and loads, downloads, measures and deletes their files under one root folder. A download first
 * waits for its folder's lock, then does its blocking work on the worker pool: it clears
 * leftovers, lifts the offline switch, fetches the repository, prepares each planned artifact and
 * adds the vocabulary if it is missing. One progress box collects the reports of these stages.
 * Loading also runs on the worker pool, but does not lift the offline switch.
 */
#include "speech/ParakeetModelBackend.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/net/ModelHub.h"
#include "platform/speechengine/EngineNetwork.h"
#include "platform/speechengine/ModelLoadError.h"
#include "speech/AsyncMutex.h"
#include "speech/DownloadProgressAggregator.h"
#include "speech/OnlineLift.h"
#include "speech/SpeechModelStore.h"
#include "support/AtomicFile.h"
#include "support/Logger.h"
#include "support/UserDefaults.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace {

const Logger& log() { return appLogger("modelstore"); }

// One lock per model folder for the whole process.
AsyncMutex& folderLock(const std::filesystem::path& folder) {
  // This mutex guards only the map lookup, not the folder. Entries are never removed, so the
  // returned reference stays valid for the life of the process. Normalising the path makes
  // "models/./x" and "models/x" share a lock.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<AsyncMutex>> locks;
  std::lock_guard guard(mutex);
  auto& lock = locks[folder.lexically_normal()];
  if (!lock) lock = std::make_unique<AsyncMutex>();
  return *lock;
}

// A path that does not exist is no error for remove_all; real failures become a FileError.
void removeAll(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) throw FileError(path, "remove", error.value());
}

void createFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw FileError(folder, "create the folder", error.value());
}

// Removes what an interrupted earlier download left: the temporary files (".<name>.XXXXXX")
// that were never renamed into place. Only a download of this folder writes there, and it
// holds the folder's lock.
void removeLeftoverTemporaryFiles(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return;
  // Collected first and removed after the walk, as it is unspecified whether a directory iterator
  // notices entries deleted under it.
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    // The shortest match has nine characters, such as ".a.Ab12Cd": a leading dot, at least one
    // character of the name, and a dot seventh from the end.
    if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.' && it->is_regular_file(error)) {
      leftovers.push_back(it->path());
    }
  }
  // Failures are ignored here, so a leftover that cannot be removed does not stop the new
  // download.
  for (const auto& path : leftovers) std::filesystem::remove(path, error);
}

}  // namespace

ParakeetModelBackend::ParakeetModelBackend() : ParakeetModelBackend(Options{}, NemoCheckpointSource{}) {}

// Empty options fall back to the defaults: the store's models root, the hub address from the user
// defaults and the shared worker pool.
ParakeetModelBackend::ParakeetModelBackend(Options options, std::optional<NemoCheckpointSource> checkpoint)
    : modelsRoot_(options.modelsRoot.empty() ? SpeechModelStore::modelsRoot() : options.modelsRoot),
      hub_(ModelHubClient::Options{
          options.hubBaseAddress.empty() ? ModelHub::baseURL(UserDefaults::standard())
                                         : options.hubBaseAddress,
          4, options.retryBaseDelay},
           std::move(checkpoint)),
      worker_(options.worker ? options.worker : &WorkerPool::shared()) {}

// Sets the switch directly, past the count in OnlineLift. It belongs before the first download,
// since a call during one would take the engine offline while the lift is still held.
void ParakeetModelBackend::enterOfflineMode() {
  setSpeechEngineOffline(true);
  log().info("Model downloads are off by default; only an explicit download lifts them");
}

AsrModelVersion ParakeetModelBackend::engineModelVersion(ParakeetCheckpoint checkpoint) {
  switch (checkpoint) {
    case ParakeetCheckpoint::v3: return AsrModelVersion::parakeetTdt06bV3;
    case ParakeetCheckpoint::v2: return AsrModelVersion::parakeetTdt06bV2;
    case ParakeetCheckpoint::tdtCtc110m: return AsrModelVersion::parakeetTdtCtc110m;
  }
  return AsrModelVersion::parakeetTdt06bV3;
}

ModelRepository ParakeetModelBackend::engineRepository(ParakeetCheckpoint checkpoint) {
  return ModelRepository::forVersion(engineModelVersion(checkpoint));
}

// Only v3 names a variant, taken from the encoder precision; the other checkpoints pass none.
std::optional<std::string> ParakeetModelBackend::downloadVariant(const SpeechModelDescriptor& model) {
  if (model.checkpoint != ParakeetCheckpoint::v3) return std::nullopt;
  return rawValue(model.encoderPrecision);
}

// The names must match the artifacts in the repository, and downloadBlocking prepares them in this
// order. The encoder's name depends on the precision, and tdtCtc110m has no encoder entry of its
// own.
std::vector<std::pair<std::string, ComputeUnits>> ParakeetModelBackend::computeUnitsPlan(
    const SpeechModelDescriptor& model) {
  constexpr auto kDefault = ComputeUnits::cpuAndNeuralEngine;
  const std::string encoder =
      model.encoderPrecision == EncoderPrecisionTag::int4 ? "EncoderInt4.mlmodelc" : "Encoder.mlmodelc";
  switch (model.checkpoint) {
    case ParakeetCheckpoint::v3:
      return {{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly}, {encoder, kDefault}, {"Decoder.mlmodelc", kDefault},
              {"JointDecisionv3.mlmodelc", kDefault}};
    case ParakeetCheckpoint::v2:
      return {{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly}, {encoder, kDefault}, {"Decoder.mlmodelc", kDefault},
              {"JointDecision.mlmodelc", kDefault}};
    case ParakeetCheckpoint::tdtCtc110m:
      return {{"Preprocessor.mlmodelc", kDefault}, {"Decoder.mlmodelc", kDefault}, {"JointDecision.mlmodelc", kDefault}};
  }
  return {};
}

std::filesystem::path ParakeetModelBackend::modelFolder(const SpeechModelDescriptor& model) const {
  return modelsRoot_ / model.storage.repoFolder;
}

// The presence check and the loader receive this path, with "-coreml" appended, while deletion and
// measuring use modelFolder.
std::filesystem::path ParakeetModelBackend::enginePath(const SpeechModelDescriptor& model) const {
  return modelsRoot_ / (model.storage.repoFolder + "-coreml");
}

bool ParakeetModelBackend::isInstalled(const SpeechModelDescriptor& model) const {
  return isModelInstalled(enginePath(model), engineModelVersion(model.checkpoint),
                          model.encoderPrecision == EncoderPrecisionTag::int4);
}

// With keepingShared only the artifacts exclusive to this model go, and the folder stays for the
// models that share it; otherwise the whole folder is removed. Absent files are no failure.
void ParakeetModelBackend::deleteModel(const SpeechModelDescriptor& model, bool keepingShared) {
  const auto folder = modelFolder(model);
  std::error_code error;
  if (!keepingShared) {
    if (std::filesystem::exists(folder, error)) removeAll(folder);
    return;
  }
  for (const auto& name : model.storage.exclusiveArtifacts) {
    const auto item = folder / name;
    // Looks at the entry itself, so a symbolic link whose target is gone is still found and
    // removed.
    if (std::filesystem::exists(std::filesystem::symlink_status(item, error))) removeAll(item);
  }
}

// No value means there is no readable folder, whereas an empty folder gives 0. An error in the
// middle of the walk ends it with the total reached so far.
std::optional<std::int64_t> ParakeetModelBackend::bytesOnDisk(const SpeechModelDescriptor& model) const {
  const auto folder = modelFolder(model);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                   error);
  if (error) return std::nullopt;
  std::int64_t total = 0;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      // Counts allocated space, not file length: st_blocks is in units of 512 bytes, so a one-byte
      // file that occupies 8 blocks adds 4096. Through lstat a symbolic link counts as itself, not
      // as its target.
      total += static_cast<std::int64_t>(info.st_blocks) * 512;
    }
  }
  return total;
}

Task<std::shared_ptr<const ModelSet>> ParakeetModelBackend::load(SpeechModelDescriptor model) const {
  auto path = enginePath(model);
  const auto version = engineModelVersion(model.checkpoint);
  const bool int4 = model.encoderPrecision == EncoderPrecisionTag::int4;
  // Captures copies, so the worker does not depend on the coroutine's own variables.
  auto work = [path, version, int4] { return loadModels(path, version, int4); };
  auto models = co_await runOn(*worker_, work);
  co_return models;
}

Task<void> ParakeetModelBackend::download(SpeechModelDescriptor model, bool force,
                                          std::function<void(double)> progress) {
  // The guard lives in the coroutine until the worker has finished, so a second download of the
  // same folder waits here.
  auto folderGuard = co_await folderLock(modelFolder(model)).lock();
  // The wait for the lock may be long. A download cancelled meanwhile stops here, before a forced
  // one has deleted anything.
  checkCancellation();
  // Uses this object on the worker, so the backend must outlive the task.
  auto work = [this, model, force, progress](std::stop_token stop) {
    downloadBlocking(model, force, progress, std::move(stop));
  };
  co_await runOn(*worker_, work);
}

void ParakeetModelBackend::downloadBlocking(const SpeechModelDescriptor& model, bool force,
                                            std::function<void(double)> progress, std::stop_token stop) const {
  createFolder(modelsRoot_);
  const auto folder = modelFolder(model);
  // Removes the whole folder, including files that other models share there.
  if (force) {
    std::error_code error;
    if (std::filesystem::exists(folder, error)) removeAll(folder);
    log().info("Forced re-download: removed %{public}s", folder.string());
  }
  removeLeftoverTemporaryFiles(folder);
  const auto repository = engineRepository(model.checkpoint);
  // The engine's name decides where the artifacts land, the catalogue's name where deletion and
  // measuring look. The two must agree, but a difference is only logged and the download goes on.
  if (repository.folderName != model.storage.repoFolder) {
    log().error("The catalogue's model folder %{public}s differs from the speech engine's folder %{public}s",
                model.storage.repoFolder, repository.folderName);
  }
  const auto plan = computeUnitsPlan(model);
  ProgressBox box(model, std::move(progress));
  // Spans the repository and the vocabulary fetch alike, and is released on a throw too.
  ScopedOnlineLift lift("downloading " + model.displayName);

  auto onEngineProgress = [&box](const RepositoryDownloadProgress& report) {
    if (report.phase == RepositoryDownloadProgress::Phase::downloading) box.engineDownloadProgress(report.fraction);
  };
  hub_.downloadRepository(repository, modelsRoot_, downloadVariant(model), {}, onEngineProgress, stop);

  const auto engineFolder = modelsRoot_ / repository.folderName;
  for (const auto& [file, units] : plan) {
    // Preparing an artifact takes no stop token, so a cancellation during one takes effect before
    // the next.
    if (stop.stop_requested()) throw CancellationError();
    box.reportCurrent();
    try {
      prepareArtifact(engineFolder, file);
    } catch (const ModelLoadError&) {
      // A damaged artifact must not pass the presence check: remove it so the next download
      // fetches it again.
      std::error_code ignored;
      // A failed cleanup is ignored so that the load error itself reaches the caller.
      std::filesystem::remove_all(engineFolder / file, ignored);
      throw;
    }
    box.markCompiled(file);
  }
  fetchVocabularyIfMissing(model, repository, box, stop);
}

void ParakeetModelBackend::fetchVocabularyIfMissing(const SpeechModelDescriptor& model,
                                                    const ModelRepository& repository, ProgressBox& box,
                                                    std::stop_token stop) const {
  const auto target = modelFolder(model) / kVocabularyFileName;
  std::error_code error;
  if (std::filesystem::exists(target, error)) {
    box.markCompiled(kVocabularyFileName);
    return;
  }
  // Marks the vocabulary as done on every way out, also when the fetch or the write throws.
  struct MarkOnExit {
    ProgressBox& box;
    ~MarkOnExit() { box.markCompiled(kVocabularyFileName); }
  } mark{box};
  const auto address = hub_.fileAddress(repository.hubIdentifier, kVocabularyFileName);
  const auto bytes = hub_.fetchFile(address, kVocabularyFileName, 4, hub_.options().retryBaseDelay, stop);
  createFolder(target.parent_path());
  // An atomic write keeps a partial file from appearing under the final name, where the existence
  // check above would accept it for good.
  writeFileAtomically(target, bytes);
  log().info("Downloaded %{public}s (%{public}ld KB)", std::string(kVocabularyFileName),
             static_cast<long>(bytes.size() / 1024));
}

}  // namespace murmly
