#pragma once

#include "platform/update/UpdateUserDriver.h"

namespace murmly {

// The updater's messages as Qt message boxes that do not block the event loop.
class QtUpdateUserDriver final : public UpdateUserDriver {
 public:
  void showUpToDate(const std::string& currentVersion) override;
  void showUpdateDownloaded(const std::string& version, const std::filesystem::path& file) override;
  void showError(const std::string& message) override;
};

// A modal alert with one "OK" button; returns when it is dismissed.
void showModalUpdateAlert(const std::string& message, const std::string& informativeText);

}  // namespace murmly
