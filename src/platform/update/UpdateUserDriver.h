#pragma once

#include <filesystem>
#include <string>

namespace murmly {

// What the updater shows the user; main thread only. Only checks the user started are answered
// (scheduled checks say something only when they found a release).
class UpdateUserDriver {
 public:
  virtual ~UpdateUserDriver() = default;
  // The running version is the newest.
  virtual void showUpToDate(const std::string& currentVersion) = 0;
  // A newer release was downloaded and its signature verified; it lies at `file`.
  virtual void showUpdateDownloaded(const std::string& version, const std::filesystem::path& file) = 0;
  // A check or download failed, or the application refused the check.
  virtual void showError(const std::string& message) = 0;
};

}  // namespace murmly
