/*
 * Downloads model files over HTTP so that a target path is filled by one rename of a finished
 * temporary file. downloadRepository either hands a v3 repository to installFromNemoCheckpoint or
 * lists the artifact files and passes the absent ones to fetchToFile. That method wraps one
 * attempt (request, status check, commit) in withRetries, which decides by the isTransient flag of
 * ModelDownloadError whether to go round again. fetchFile takes the same path into a temporary
 * file and returns its bytes. The methods are const and share just the options and the checkpoint
 * set at construction.
 */
#include "platform/speechengine/ModelHubClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>

#include "platform/net/HttpFileDownload.h"
#include "platform/speechengine/EngineNetwork.h"
#include "platform/speechengine/ModelDownloadError.h"
#include "support/AtomicFile.h"
#include "support/Error.h"

namespace murmly {
namespace {

// Waits `delay`, or less when `stop` is requested; answers false when it was.
bool waitUnlessStopped(Duration delay, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, delay, [] { return false; });
}

// 408 and 429 ask the client to come back later and 500 upwards is the server's trouble, so 503 is
// retried while 404 or 403 fails at once.
bool isTransientStatus(long status) { return status == 408 || status == 429 || status >= 500; }

// ".<name>.XXXXXX" beside `target`: the temporary name a file is written under.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
  // The array holds 62 characters and a terminating zero, so sizeof is 63 and the highest index
  // drawn is 61; the zero can never enter a name.
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread needs no lock, and seeding from random_device keeps threads and
  // processes from repeating each other's names.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix(6, 'x');
  for (auto& c : suffix) c = kLetters[pick(generator)];
  // The temporary file stays in the target's own folder because rename works only within one file
  // system.
  return target.parent_path() / ("." + target.filename().string() + "." + suffix);
}

// Flushes the finished temporary file and renames it over `target`, then flushes the folder.
void commit(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  // The data is flushed before the rename; in the other order a power loss could leave the final
  // name on a file whose contents never reached the disk.
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw FileError(target, "flush", error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw FileError(target, "replace", errno);
  // Flushing the folder makes the new name itself durable. It is best effort: the file is already
  // in place, so a failure here is ignored and does not fail the download.
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace

// Trailing slashes are dropped because fileAddress adds its own; "base//" and "base" give the same
// addresses.
ModelHubClient::ModelHubClient(Options options, std::optional<NemoCheckpointSource> checkpoint)
    : options_(std::move(options)), checkpoint_(std::move(checkpoint)) {
  while (!options_.baseAddress.empty() && options_.baseAddress.back() == '/') options_.baseAddress.pop_back();
  options_.attemptsPerFile = std::max(1, options_.attemptsPerFile);
}

std::string ModelHubClient::fileAddress(std::string_view hubIdentifier, std::string_view path) const {
  return options_.baseAddress + "/" + std::string(hubIdentifier) + "/resolve/main/" + std::string(path);
}

// Runs `attempt` until it returns or throws something final. Just ModelDownloadError is caught, so
// a FileError from commit or a CancellationError leaves on the first throw. The last attempt's
// error is rethrown unchanged, with its status intact.
template <class F>
void ModelHubClient::withRetries(int attempts, Duration baseDelay, std::stop_token stop, F attempt) const {
  // Clamped here as well as in the constructor, since fetchFile and the longer fetchToFile accept
  // a count that bypasses the options.
  attempts = std::max(1, attempts);
  for (int i = 1;; ++i) {
    try {
      attempt();
      return;
    } catch (const ModelDownloadError& error) {
      if (!error.isTransient() || i >= attempts) throw;
    }
    // With a base of 1 s and 4 attempts the waits are 1, 2 and 4 s. The exponent stops at 20,
    // which keeps the shift in range however many attempts are asked for.
    const auto delay = baseDelay * (1LL << std::min(i - 1, 20));
    if (!waitUnlessStopped(delay, stop)) throw CancellationError();
  }
}

void ModelHubClient::fetchToFile(const std::string& address, const std::filesystem::path& target,
                                 const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                 std::stop_token stop) const {
  fetchToFile(address, target, options_.attemptsPerFile, options_.retryBaseDelay, progress, std::move(stop));
}

void ModelHubClient::fetchToFile(const std::string& address, const std::filesystem::path& target, int attempts,
                                 Duration baseDelay, const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                 std::stop_token stop) const {
  // The lambda runs once per attempt, so a retry starts with a new temporary name and an announced
  // length of 0. The offline check is inside it too: going offline between attempts ends the
  // retries, as that error is not transient.
  auto attempt = [&] {
    if (isSpeechEngineOffline()) {
      throw ModelDownloadError("The speech engine is offline; " + address + " was not fetched", false);
    }
    if (!address.starts_with("https://") && !address.starts_with("http://")) {
      throw ModelDownloadError("Not an http or https address: " + address, false);
    }
    std::uint64_t announced = 0;
    HttpFileDownload request;
    request.url = address;
    request.destination = temporaryBeside(target);
    // Captured by reference because onBytes reads it later; it stays 0, meaning unknown, when no
    // length is announced.
    request.onContentLength = [&announced](std::int64_t length) { announced = static_cast<std::uint64_t>(length); };
    auto onBytes = [&](std::int64_t received) {
      if (progress) progress(static_cast<std::uint64_t>(received), announced);
    };
    long status = 0;
    try {
      status = request.run(onBytes, stop);
    } catch (const HttpError& error) {
      // A failure without a usable answer is taken as a connection problem, so it is marked
      // transient and keeps status 0.
      throw ModelDownloadError(error.localizedDescription(), true);
    }
    if (status != 200) {
      throw ModelDownloadError("Could not fetch " + address + ": HTTP status " + std::to_string(status),
                               isTransientStatus(status), status);
    }
    try {
      commit(request.destination, target);
    } catch (...) {
      // The error_code overload does not throw, so a failed removal cannot replace the error being
      // passed on.
      std::error_code ignored;
      std::filesystem::remove(request.destination, ignored);
      throw;
    }
  };
  withRetries(attempts, baseDelay, stop, attempt);
}

std::string ModelHubClient::fetchFile(const std::string& address, std::string_view name, int attempts,
                                      Duration baseDelay, std::stop_token stop) const {
  // Fetched through a private temporary file, read back and removed.
  std::string pattern = (std::filesystem::temp_directory_path() / "murmly-fetch-XXXXXX").string();
  // mkstemp creates the file and so reserves the name; fetchToFile later renames the finished
  // download over it.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw FileError(pattern, "create a temporary file", errno);
  ::close(fd);
  const std::filesystem::path file(pattern);
  // Removes the file on return and on exceptions alike. The returned string is built before this
  // destructor runs, so the read comes first.
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove{file};
  try {
    fetchToFile(address, file, attempts, baseDelay, {}, std::move(stop));
  } catch (const ModelDownloadError& error) {
    // Only the text gains the name; the transient flag and status are carried over so that callers
    // can still act on them.
    throw ModelDownloadError(std::string(name) + ": " + error.localizedDescription(), error.isTransient(),
                             error.httpStatus());
  }
  return readFile(file).value_or(std::string());
}

void ModelHubClient::downloadRepository(const ModelRepository& repository, const std::filesystem::path& modelsRoot,
                                        const std::optional<std::string>& variant,
                                        const std::vector<std::string>& extraFiles,
                                        const std::function<void(const RepositoryDownloadProgress&)>& progress,
                                        std::stop_token stop) const {
  // Checked before anything else, so an offline call fails even when the files are all present,
  // and no folder is created.
  if (isSpeechEngineOffline()) {
    throw ModelDownloadError("The speech engine is offline; " + repository.name + " was not downloaded", false);
  }
  const auto folder = modelsRoot / repository.folderName;
  if (checkpoint_ && repository.version == AsrModelVersion::parakeetTdt06bV3) {
    std::vector<EncoderVariant> encoders;
    if (!variant || *variant == "int8") encoders.push_back(EncoderVariant::balancedInt8);
    if (!variant || *variant == "int4") encoders.push_back(EncoderVariant::compactInt4);
    // A fraction of exactly 0.5 still counts as downloading; anything above it is preparing.
    auto report = [&](double fraction) {
      if (!progress) return;
      progress({fraction <= 0.5 ? RepositoryDownloadProgress::Phase::downloading
                                : RepositoryDownloadProgress::Phase::preparing,
                fraction});
    };
    const auto& source = *checkpoint_;
    installFromNemoCheckpoint(fileAddress(source.hubIdentifier, source.fileName), source, folder, encoders,
                              options_.attemptsPerFile, options_.retryBaseDelay, report, stop);
    return;
  }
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
    // Presence alone decides, which lets an interrupted download resume at the first absent file.
    // Skipped files still advance the progress below.
    if (!std::filesystem::is_regular_file(target, error)) {
      std::filesystem::create_directories(target.parent_path(), error);
      if (error) throw FileError(target.parent_path(), "create the folder", error.value());
      auto onBytes = [&](std::uint64_t received, std::uint64_t total) {
        const double inFile = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0;
        // With 4 files, half of the second one gives (1 + 0.5) / 4 = 0.375, which report halves to
        // 0.1875. An unknown total counts as 0 until the file is done, and min keeps a wrong total
        // from running into the next file's share.
        report((static_cast<double>(i) + std::min(inFile, 1.0)) / count);
      };
      fetchToFile(fileAddress(repository.hubIdentifier, files[i]), target, onBytes, stop);
    }
    report(static_cast<double>(i + 1) / count);
  }
  if (progress) progress({RepositoryDownloadProgress::Phase::preparing, 0.5});
}

}  // namespace murmly
