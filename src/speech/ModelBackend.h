#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "speech/models/SpeechModelDescriptor.h"
#include "support/Task.h"

namespace murmly {

// The file work the speech-model store delegates: presence, download, deletion, size.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;

  // True when every file a load of the model needs is on disk, complete.
  virtual bool isInstalled(const SpeechModelDescriptor& model) const = 0;

  // Fetches the model's files (after removing the model folder when `force`). `progress` gets
  // the fraction of the whole download, 0 to 1, from any thread. Cancelling the awaiting task
  // stops the download; the task ends only once the download has stopped writing.
  virtual Task<void> download(SpeechModelDescriptor model, bool force, std::function<void(double)> progress) = 0;

  // Removes the model folder, or with `keepingShared` only the model's exclusive files. Missing
  // files are skipped; the first failing removal throws FileError.
  virtual void deleteModel(const SpeechModelDescriptor& model, bool keepingShared) = 0;

  // Bytes allocated under the model folder; none when it does not exist or cannot be listed.
  virtual std::optional<std::int64_t> bytesOnDisk(const SpeechModelDescriptor& model) const = 0;
};

}  // namespace murmly
