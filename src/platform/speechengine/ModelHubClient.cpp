#include "platform/speechengine/ModelHubClient.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/speechengine/EngineNetwork.h"
#include "platform/speechengine/ModelDownloadError.h"
#include "support/AtomicFile.h"
#include "support/Error.h"
#include "support/UserDefaults.h"

namespace murmly {
namespace {

// Waits `delay`, or less when `stop` is requested; answers false when it was.
bool waitUnlessStopped(Duration delay, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, delay, [] { return false; });
}

}  // namespace

ModelHubClient::ModelHubClient(Options options) : options_(std::move(options)) {
  while (!options_.baseAddress.empty() && options_.baseAddress.back() == '/') options_.baseAddress.pop_back();
  options_.attemptsPerFile = std::max(1, options_.attemptsPerFile);
}

std::string ModelHubClient::configuredBaseAddress(const UserDefaults& defaults) {
  const auto stored = defaults.stringForKey(kBaseAddressKey);
  return stored && !stored->empty() ? *stored : kDefaultBaseAddress;
}

std::string ModelHubClient::fileAddress(std::string_view hubIdentifier, std::string_view path) const {
  return options_.baseAddress + "/" + std::string(hubIdentifier) + "/resolve/main/" + std::string(path);
}

template <class F>
void ModelHubClient::withRetries(int attempts, Duration baseDelay, std::stop_token stop, F attempt) const {
  attempts = std::max(1, attempts);
  for (int i = 1;; ++i) {
    try {
      attempt();
      return;
    } catch (const ModelDownloadError& error) {
      if (!error.isTransient() || i >= attempts) throw;
    }
    const auto delay = baseDelay * (1LL << std::min(i - 1, 20));
    if (!waitUnlessStopped(delay, stop)) throw CancellationError();
  }
}

std::string ModelHubClient::fetchFile(const std::string& address, std::string_view name, int attempts,
                                      Duration baseDelay, std::stop_token stop) const {
  std::string bytes;
  auto attempt = [&] {
    bytes.clear();
    try {
      httpGet(address, [&](std::string_view piece) { bytes.append(piece); }, {}, stop);
    } catch (const ModelDownloadError& error) {
      throw ModelDownloadError(std::string(name) + ": " + error.localizedDescription(), error.isTransient(),
                               error.httpStatus());
    }
  };
  withRetries(attempts, baseDelay, stop, attempt);
  return bytes;
}

void ModelHubClient::fetchToFile(const std::string& address, const std::filesystem::path& target,
                                 const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                 std::stop_token stop) const {
  auto attempt = [&] {
    AtomicFileWriter writer(target);
    std::uint64_t announced = 0;
    auto onProgress = [&](std::uint64_t received, std::uint64_t total) {
      announced = total;
      if (progress) progress(received, total);
    };
    httpGet(address, [&](std::string_view piece) { writer.append(piece); }, onProgress, stop);
    if (announced != 0 && writer.size() != announced) {
      throw ModelDownloadError("Could not fetch " + address + ": received " + std::to_string(writer.size()) +
                                   " of " + std::to_string(announced) + " bytes",
                               true);
    }
    writer.commit();
  };
  withRetries(options_.attemptsPerFile, options_.retryBaseDelay, stop, attempt);
}

void ModelHubClient::downloadRepository(const ModelRepository& repository, const std::filesystem::path& modelsRoot,
                                        const std::optional<std::string>& variant,
                                        const std::vector<std::string>& extraFiles,
                                        const std::function<void(const RepositoryDownloadProgress&)>& progress,
                                        std::stop_token stop) const {
  if (isSpeechEngineOffline()) {
    throw ModelDownloadError("The speech engine is offline; " + repository.name + " was not downloaded", false);
  }
  const auto folder = modelsRoot / repository.folderName;
  std::vector<std::string> files;
  for (const auto& artifact : repository.artifacts(variant)) {
    for (const char* file : kArtifactFiles) files.push_back(artifact + "/" + file);
  }
  files.insert(files.end(), extraFiles.begin(), extraFiles.end());

  auto report = [&](double share) {
    if (progress) progress({RepositoryDownloadProgress::Phase::downloading, 0.5 * std::clamp(share, 0.0, 1.0)});
  };
  const double count = static_cast<double>(files.size());
  report(0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stop.stop_requested()) throw CancellationError();
    const auto target = folder / files[i];
    std::error_code error;
    if (!std::filesystem::is_regular_file(target, error)) {
      std::filesystem::create_directories(target.parent_path(), error);
      if (error) throw FileError(target.parent_path(), "create the folder", error.value());
      auto onBytes = [&](std::uint64_t received, std::uint64_t total) {
        const double inFile = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
        report((static_cast<double>(i) + std::min(inFile, 1.0)) / count);
      };
      fetchToFile(fileAddress(repository.hubIdentifier, files[i]), target, onBytes, stop);
    }
    report(static_cast<double>(i + 1) / count);
  }
  if (progress) progress({RepositoryDownloadProgress::Phase::preparing, 0.5});
}

}  // namespace murmly
