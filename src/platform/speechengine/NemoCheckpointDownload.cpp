/*
 * Brings a checkpoint into a partial file inside the model folder, converts it there and then
 * deletes it. Each attempt reports failure by throwing, with a flag that says whether another try
 * can help; the loop in installFromNemoCheckpoint reads that flag to choose between waiting,
 * giving up and deleting the partial bytes. The checkpoint is opened only after an attempt has
 * returned normally, and download and conversion each fill half of the progress range.
 */
#include "platform/speechengine/NemoCheckpointDownload.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/net/HttpFileDownload.h"
#include "platform/speechengine/CheckpointError.h"
#include "platform/speechengine/EngineNetwork.h"
#include "platform/speechengine/ModelDownloadError.h"
#include "platform/speechengine/NemoConversion.h"
#include "support/AtomicFile.h"
#include "support/Error.h"

namespace murmly {
namespace {

bool waitUnlessStopped(Duration delay, const std::stop_token& stop) {
  std::mutex mutex;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a spurious wake-up goes back to waiting; only the delay or a
  // stop request ends the wait.
  return !wake.wait_for(lock, stop, delay, [] { return false; });
}

bool isTransientStatus(long status) { return status == 408 || status == 429 || status >= 500; }

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// One attempt: resumes the partial file; throws ModelDownloadError (transient or not).
void fetchAttempt(const std::string& address, const std::filesystem::path& partial,
                  const std::function<void(double)>& progress, const std::stop_token& stop) {
  if (isSpeechEngineOffline()) {
    throw ModelDownloadError("The speech engine is offline; " + address + " was not fetched", false);
  }
  std::int64_t announced = 0;
  HttpFileDownload request;
  request.url = address;
  request.destination = partial;
  request.resume = true;
  request.onContentLength = [&announced](std::int64_t length) { announced = length; };
  auto onBytes = [&](std::int64_t received) {
    if (progress && announced > 0) {
      // The first half of the range: 300 of 1200 bytes gives 0.125. Without an announced length
      // nothing is reported, which also avoids dividing by zero.
      progress(0.5 * std::min(1.0, static_cast<double>(received) / static_cast<double>(announced)));
    }
  };
  long status = 0;
  try {
    status = request.run(onBytes, stop);
  } catch (const HttpError& error) {
    throw ModelDownloadError(error.localizedDescription(), true);
  }
  if (status == 416) {
    // The partial file is not a prefix of what the server has now: start again.
    removeQuietly(partial);
    throw ModelDownloadError("Could not resume " + address + "; starting again", true, status);
  }
  // 200 is a whole body, 206 the rest of a resumed one.
  if (status != 200 && status != 206) {
    throw ModelDownloadError("Could not fetch " + address + ": HTTP status " + std::to_string(status),
                             isTransientStatus(status), status);
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(partial, error);
  // The length is compared with the whole file, resumed bytes included. Without an announced
  // length this check is skipped.
  if (announced > 0 && (error || static_cast<std::int64_t>(size) != announced)) {
    throw ModelDownloadError("The download of " + address + " ended early", true);
  }
}

}  // namespace

void installFromNemoCheckpoint(const std::string& address, const NemoCheckpointSource& source,
                               const std::filesystem::path& folder, const std::vector<EncoderVariant>& encoders,
                               int attempts, Duration baseDelay, const std::function<void(double)>& progress,
                               std::stop_token stop) {
  if (isSpeechEngineOffline()) {
    throw ModelDownloadError("The speech engine is offline; " + source.fileName + " was not downloaded", false);
  }
  // An empty encoder list counts as present, so the call then returns without fetching anything.
  const bool present = std::all_of(encoders.begin(), encoders.end(),
                                   [&](EncoderVariant v) { return ModelSet::isInstalled(folder, v); });
  if (present) {
    if (progress) progress(1.0);
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw FileError(folder, "create the folder", error.value());
  // This is a regular file, so the conversion, which clears hidden ".partial" directories from the
  // same folder, leaves it alone while reading it.
  const auto partial = folder / ("." + source.fileName + ".partial");

  if (progress) progress(0);
  attempts = std::max(1, attempts);
  for (int attempt = 1;; ++attempt) {
    // Looked at before every attempt, so a stop requested during the wait opens no new connection.
    if (stop.stop_requested()) throw CancellationError();
    try {
      fetchAttempt(address, partial, progress, stop);
      break;
    } catch (const ModelDownloadError& failure) {
      if (!failure.isTransient() || attempt >= attempts) {
        // After the last transient failure the file stays, so that a later call can resume it;
        // after a final one it goes.
        if (!failure.isTransient()) removeQuietly(partial);
        throw;
      }
    }
    // The factors run 1, 2, 4 and so on; the exponent stops at 20 to keep the shift in range.
    if (!waitUnlessStopped(baseDelay * (1LL << std::min(attempt - 1, 20)), stop)) throw CancellationError();
  }
  if (progress) progress(0.5);

  try {
    // The checkpoint lives only inside this block, so it is destroyed before either removal of the
    // file below.
    const auto checkpoint = NemoCheckpoint::open(partial, source.architecture);
    auto converting = [&](double f) {
      if (progress) progress(0.5 + 0.5 * f);
    };
    convertNemoCheckpoint(*checkpoint, folder, encoders, converting, stop);
  } catch (const CheckpointError& refused) {
    // A damaged download would only be resumed into the same damage.
    removeQuietly(partial);
    throw CheckpointError("The downloaded " + source.fileName + " was refused: " + refused.localizedDescription());
  }
  removeQuietly(partial);
}

}  // namespace murmly
