#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murmly {

// Who started a check: the user from the menu, or the updater on its own schedule.
enum class UpdateCheckKind { userInitiated, scheduled };

// A release the feed offers.
struct AvailableUpdate {
  std::string version;
  std::string url;

  bool operator==(const AvailableUpdate&) const = default;
};

// What the updater asks of and tells the application; called on the main thread.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // Before every check: none permits it, an error refuses it (the updater reports it its own way).
  virtual std::exception_ptr mayPerformUpdateCheck(UpdateCheckKind kind) = 0;
  // Before relaunching into an installed update: true postpones; the application then calls
  // `relaunch` when it is ready.
  virtual bool shouldPostponeRelaunch(const AvailableUpdate& update, std::function<void()> relaunch) = 0;
  // A check, download or installation failed.
  virtual void didAbort(const std::exception_ptr& error) = 0;
  // A check ended, with the error that ended it, if any.
  virtual void didFinishUpdateCycle(UpdateCheckKind kind, const std::exception_ptr& error) = 0;
  // The system-profile keys the feed request may carry.
  virtual std::vector<std::string> allowedSystemProfileKeys() = 0;
};

// The software updater the application's update controller drives. Made without starting;
// main thread only.
class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  // The User-Agent of every request to the feed and of the update's download.
  virtual void setUserAgent(std::string userAgent) = 0;
  // Whether a check can start now: the updater is set up and no check runs.
  virtual bool canCheckForUpdates() const = 0;
  // From now on the updater checks on its own schedule.
  virtual void startUpdater() = 0;
  // Starts a check the user asked for.
  virtual void checkForUpdates() = 0;
};

// Makes the updater with its delegate, which must outlive it.
using SoftwareUpdaterFactory = std::function<std::shared_ptr<SoftwareUpdater>(UpdaterDelegate& delegate)>;

}  // namespace murmly
