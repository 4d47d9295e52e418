#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/update/SoftwareUpdater.h"
#include "platform/update/UpdateFeed.h"
#include "platform/update/UpdateUserDriver.h"
#include "support/Executor.h"
#include "support/RepeatingTimer.h"
#include "support/Task.h"
#include "support/UserDefaults.h"

namespace murmly {

// Our software updater: reads the feed (setting "updates.feedURL"), and when it offers a newer
// release downloads it into `downloadFolder` and checks its Ed25519 signature against the public
// key in the setting "updates.publicKey" (base64 of the 32-byte key). No key or feed address is
// built in: without both settings the updater cannot check. Everything comes over https (plain
// http only from loopback addresses, for tests). A file whose signature does not verify is
// deleted; a verified one is kept and shown to the user. It is never installed or run: the
// program cannot replace itself here, so shouldPostponeRelaunch is never asked.
//
// Main thread only; the transfers and the signature check run on `workers`.
class FeedUpdater final : public SoftwareUpdater, public std::enable_shared_from_this<FeedUpdater> {
 public:
  static constexpr const char* kFeedURLKey = "updates.feedURL";
  static constexpr const char* kPublicKeyKey = "updates.publicKey";
  // The feed is one small object; a larger answer is refused.
  static constexpr std::size_t kMaximumFeedBytes = 1 << 20;

  struct Environment {
    Executor& main;
    Executor& workers;
    UserDefaults& defaults;
    UpdateUserDriver& userDriver;
    // The running release's version ("1.4.0").
    std::string currentVersion;
    // Where verified updates are kept (Application Support/Updates in production).
    std::filesystem::path downloadFolder;
    // How often a started updater checks on its own.
    Duration checkInterval = std::chrono::hours(24);
  };

  static std::shared_ptr<FeedUpdater> create(Environment environment, UpdaterDelegate& delegate);
  ~FeedUpdater() override;

  void setUserAgent(std::string userAgent) override { userAgent_ = std::move(userAgent); }
  const std::string& userAgent() const { return userAgent_; }
  bool canCheckForUpdates() const override;
  void startUpdater() override;
  void checkForUpdates() override { startCycle(UpdateCheckKind::userInitiated); }
  bool isStarted() const { return timer_ != nullptr; }

  // Whether a check runs (tests wait for it to end).
  bool isChecking() const { return running_; }

 private:
  struct Settings {
    std::string feedURL;
    std::vector<std::uint8_t> publicKey;
  };

  FeedUpdater(Environment environment, UpdaterDelegate& delegate);
  // The settings when both are usable; the reason otherwise.
  Settings settings() const;
  void startCycle(UpdateCheckKind kind);
  static Task<void> runCycle(std::weak_ptr<FeedUpdater> weak, UpdateCheckKind kind);
  void finishCycle(UpdateCheckKind kind, const std::exception_ptr& error);

  Environment environment_;
  UpdaterDelegate& delegate_;
  std::string userAgent_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::optional<Task<void>> cycle_;
  bool running_ = false;
};

}  // namespace murmly
