#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speechengine/ModelRepository.h"
#include "platform/speechengine/NemoCheckpointDownload.h"
#include "support/Clock.h"

namespace murmly {

// One report of a repository download.
struct RepositoryDownloadProgress {
  enum class Phase { downloading, preparing };
  Phase phase = Phase::downloading;
  // downloading: 0 to 0.5, the share of the repository's files received (a file in flight
  // counts by its received bytes), so that callers may double it; preparing: 0.5 to 1.
  double fraction = 0;
};

// The engine's downloader: fetches model repositories from the model hub into the models
// root, in the engine's folder format (docs/speech-model-format.md), one file at a time.
//
// Files are addressed as <base>/<repository>/resolve/main/<path> and fetched with
// HttpFileDownload. Every file is written under a
// temporary name beside its target and renamed into place only when it is complete and its
// byte count matches what the server announced, so a file that exists is a whole one; a file
// already present is not fetched again. Each file gets `attemptsPerFile` attempts, waiting
// retryBaseDelay × 2^(attempt − 1) before each retry, for transient failures only. Blocking;
// call from a worker thread. `stop` ends a download promptly with CancellationError, also
// during a retry wait. While the engine is offline every call fails before any connection.
class ModelHubClient {
 public:
  struct Options {
    std::string baseAddress;  // ModelHub::baseURL() of the user defaults in production
    int attemptsPerFile = 4;
    Duration retryBaseDelay = seconds(1);
  };

  // With `checkpoint`, a v3 repository is made from that public checkpoint, downloaded and
  // converted on this machine (installFromNemoCheckpoint); without, its artifact files are
  // fetched as they are.
  explicit ModelHubClient(Options options, std::optional<NemoCheckpointSource> checkpoint = std::nullopt);

  const Options& options() const { return options_; }

  // The address of one file of a repository.
  std::string fileAddress(std::string_view hubIdentifier, std::string_view path) const;

  // Downloads the artifact directories of `repository` (the encoder of `variant`, or both) and
  // `extraFiles` into <modelsRoot>/<repository.folderName>, creating folders as needed.
  void downloadRepository(const ModelRepository& repository, const std::filesystem::path& modelsRoot,
                          const std::optional<std::string>& variant, const std::vector<std::string>& extraFiles,
                          const std::function<void(const RepositoryDownloadProgress&)>& progress,
                          std::stop_token stop) const;

  // The bytes of one file, with up to `attempts` attempts and the exponential wait above.
  // `name` appears in error texts.
  std::string fetchFile(const std::string& address, std::string_view name, int attempts, Duration baseDelay,
                        std::stop_token stop) const;

  // Fetches `address` into `target` (committed whole, see above), with the client's retries
  // or the given ones. `progress` gets the bytes received and the announced total (0: unknown).
  void fetchToFile(const std::string& address, const std::filesystem::path& target,
                   const std::function<void(std::uint64_t, std::uint64_t)>& progress, std::stop_token stop) const;
  void fetchToFile(const std::string& address, const std::filesystem::path& target, int attempts, Duration baseDelay,
                   const std::function<void(std::uint64_t, std::uint64_t)>& progress, std::stop_token stop) const;

 private:
  template <class F>
  void withRetries(int attempts, Duration baseDelay, std::stop_token stop, F attempt) const;

  Options options_;
  std::optional<NemoCheckpointSource> checkpoint_;
};

}  // namespace murmly
