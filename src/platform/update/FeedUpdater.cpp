/*
 * Reads an update feed and, when it offers a newer version, downloads that file, checks its
 * Ed25519 signature and passes it to the user driver. A timer or a caller enters through
 * startCycle(), which launches the coroutine runCycle(); that sends the downloads to the worker
 * executor and ends in finishCycle(). The running_ flag allows one cycle at a time. While it
 * waits, a cycle holds only a weak pointer, so the updater may be destroyed in the middle of one.
 */
#include "platform/update/FeedUpdater.h"

#include <filesystem>
#include <system_error>

#include "platform/crypto/Ed25519.h"
#include "platform/net/HttpFileDownload.h"
#include "support/AtomicFile.h"
#include "support/Base64.h"
#include "support/Logger.h"

namespace murmly {
namespace {

const Logger& log() { return appLogger("updates"); }

// Failure is ignored because this is cleanup, called from a destructor and a catch block, where
// another exception would hide the first or end the program.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// One GET into `destination` on the calling worker; https only unless the address is loopback.
void fetch(const std::string& url, const std::filesystem::path& destination, const std::string& userAgent,
           std::stop_token stop) {
  HttpFileDownload request;
  request.url = url;
  request.destination = destination;
  request.httpsOnly = !isLoopbackAddress(url);
  request.userAgent = userAgent;
  const long status = request.run([](std::int64_t) {}, std::move(stop));
  // Only a plain 200 counts as a file; a 204 or 206 fails as well.
  if (status != 200) throw UpdateError("The update server answered " + std::to_string(status) + " for " + url + ".");
}

}  // namespace

// The updater must be owned by a shared_ptr, since the timer and the cycles reach it through
// weak_from_this().
std::shared_ptr<FeedUpdater> FeedUpdater::create(Environment environment, UpdaterDelegate& delegate) {
  return std::shared_ptr<FeedUpdater>(new FeedUpdater(std::move(environment), delegate));
}

FeedUpdater::FeedUpdater(Environment environment, UpdaterDelegate& delegate)
    : environment_(std::move(environment)), delegate_(delegate) {}

FeedUpdater::~FeedUpdater() {
  // The cycle could not report to this object any more, so it is cancelled.
  if (cycle_) cycle_->cancel();
}

// Reads the settings afresh on each call, so that a change counts from the next cycle on, and
// throws UpdateError at the first one that is missing or not acceptable.
FeedUpdater::Settings FeedUpdater::settings() const {
  Settings result;
  result.feedURL = environment_.defaults.stringForKey(kFeedURLKey).value_or("");
  if (result.feedURL.empty()) throw UpdateError(std::string("No update feed is set (setting ") + kFeedURLKey + ").");
  if (!isPermittedUpdateAddress(result.feedURL)) {
    throw UpdateError("The update feed " + result.feedURL + " is not an https address.");
  }
  auto key = base64Decode(environment_.defaults.stringForKey(kPublicKeyKey).value_or(""));
  if (!key || key->size() != Ed25519Verifier::kPublicKeySize) {
    throw UpdateError(std::string("No Ed25519 public key for updates is set (setting ") + kPublicKeyKey +
                      ": base64 of 32 bytes).");
  }
  result.publicKey = std::move(*key);
  return result;
}

// Calls settings() just to see whether it throws, so this answer and a real cycle follow the same
// rules.
bool FeedUpdater::canCheckForUpdates() const {
  if (running_) return false;
  try {
    (void)settings();
    return true;
  } catch (const UpdateError&) {
    return false;
  }
}

void FeedUpdater::startUpdater() {
  if (timer_) return;
  // The updater owns the timer, so a strong pointer in the callback would keep both alive for
  // good.
  std::weak_ptr<FeedUpdater> weak = weak_from_this();
  timer_ = std::make_unique<RepeatingTimer>(environment_.main, environment_.checkInterval, [weak] {
    if (auto self = weak.lock()) self->startCycle(UpdateCheckKind::scheduled);
  });
}

void FeedUpdater::startCycle(UpdateCheckKind kind) {
  // A request during a running cycle is dropped without any callback.
  if (running_) return;
  // A scheduled check without settings is not a failure worth telling anyone about.
  if (kind == UpdateCheckKind::scheduled && !canCheckForUpdates()) return;
  // Null means allowed. A refusal is shown only to a user who asked, but the delegate hears of the
  // end either way. Missing settings do not stop a user's check here: runCycle() finds them and
  // reports the error.
  if (std::exception_ptr refusal = delegate_.mayPerformUpdateCheck(kind)) {
    log().info("Update check refused: %{public}s", localizedDescription(refusal));
    if (kind == UpdateCheckKind::userInitiated) environment_.userDriver.showError(localizedDescription(refusal));
    delegate_.didFinishUpdateCycle(kind, refusal);
    return;
  }
  // Set ahead of launch(), so that it cannot overwrite the reset made by a cycle that ends early.
  running_ = true;
  cycle_ = launch(environment_.main, runCycle(weak_from_this(), kind));
}

void FeedUpdater::finishCycle(UpdateCheckKind kind, const std::exception_ptr& error) {
  // Cleared before the callbacks, so that canCheckForUpdates() no longer counts this cycle when
  // they ask.
  running_ = false;
  if (error) {
    const std::string message = localizedDescription(error);
    log().error("Update check failed: %{public}s", message);
    // A failed scheduled check opens no message; it reaches the log and the delegate, which gets
    // didAbort before didFinishUpdateCycle.
    if (kind == UpdateCheckKind::userInitiated) environment_.userDriver.showError(message);
    delegate_.didAbort(error);
  }
  delegate_.didFinishUpdateCycle(kind, error);
}

Task<void> FeedUpdater::runCycle(std::weak_ptr<FeedUpdater> weak, UpdateCheckKind kind) {
  std::exception_ptr failure;
  Executor* workers = nullptr;
  Settings config;
  std::string userAgent;
  std::string currentVersion;
  std::filesystem::path folder;
  {
    // This strong pointer ends with the block, before the first wait. What the workers need is
    // copied out here, so their jobs never touch the updater.
    auto self = weak.lock();
    if (!self) co_return;
    // A bare pointer, so the executor must last as long as the cycle uses it.
    workers = &self->environment_.workers;
    userAgent = self->userAgent_;
    currentVersion = self->environment_.currentVersion;
    folder = self->environment_.downloadFolder;
    try {
      config = self->settings();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->finishCycle(kind, failure);
      co_return;
    }
  }

  std::optional<UpdateFeedEntry> offer;
  std::filesystem::path kept;
  try {
    // The feed, into a private temporary file of the download folder.
    auto readFeed = [feedURL = config.feedURL, folder, userAgent](std::stop_token stop) {
      std::filesystem::create_directories(folder);
      const std::filesystem::path file = folder / ".feed.json";
      // Set up before the download, so that the feed file is removed on success, on a failed or
      // partial fetch and on a parse error alike.
      struct Remove {
        std::filesystem::path path;
        ~Remove() { removeQuietly(path); }
      } remove{file};
      fetch(feedURL, file, userAgent, std::move(stop));
      // Checked before the file is read into memory; a feed of exactly the limit still passes.
      if (std::filesystem::file_size(file) > kMaximumFeedBytes) throw UpdateError("The update feed is larger than 1 MiB.");
      return UpdateFeedEntry::parse(readFile(file).value_or(""));
    };
    UpdateFeedEntry entry = co_await runOn(*workers, readFeed);
    // When nothing is newer, `offer` stays empty, which counts as up to date below and not as a
    // failure.
    if (isNewerVersion(entry.version, currentVersion)) {
      // The file's name comes from the version (dotted numbers only), never from the address.
      const std::filesystem::path destination = folder / ("Murmly-" + entry.version + ".update");
      auto fetchAndVerify = [entry, destination, key = config.publicKey, userAgent](std::stop_token stop) {
        const std::filesystem::path partial = destination.string() + ".partial";
        // Clears what an interrupted earlier download of the same version may have left.
        removeQuietly(partial);
        try {
          fetch(entry.url, partial, userAgent, std::move(stop));
          const std::string bytes = readFile(partial).value_or("");
          if (!Ed25519Verifier(key).verify(bytes, entry.signature)) {
            throw UpdateError("The update " + entry.version + " from " + entry.url +
                              " does not carry a valid signature of the update key; it was deleted.");
          }
          // The final name is given only after the signature has passed, so an unverified download
          // exists only under its .partial name.
          std::filesystem::rename(partial, destination);
        } catch (...) {
          removeQuietly(partial);
          throw;
        }
      };
      co_await runOn(*workers, fetchAndVerify);
      kept = destination;
      offer = std::move(entry);
    }
  } catch (...) {
    // Kept for later, since finishCycle() needs the updater, which has to be locked again first.
    failure = std::current_exception();
  }

  // If the updater went away during the downloads, nobody is told, and a finished file stays in
  // the folder.
  auto self = weak.lock();
  if (!self) co_return;
  if (!failure) {
    if (offer) {
      log().info("Update %{public}s downloaded and verified: %{public}s", offer->version, kept.string());
      self->environment_.userDriver.showUpdateDownloaded(offer->version, kept);
    } else if (kind == UpdateCheckKind::userInitiated) {
      // A scheduled check that finds nothing newer shows nothing.
      self->environment_.userDriver.showUpToDate(currentVersion);
    }
  }
  self->finishCycle(kind, failure);
}

}  // namespace murmly
