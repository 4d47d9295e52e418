/*
 * Reads the active window once per call, so that the identifier and the process belong to the same
 * window, and answers none when there is no connection or no active window.
 */
#include "insertion/system/SystemFrontmostApplicationProvider.h"

#include "platform/x11/X11ActiveWindow.h"

namespace murmly {

SystemFrontmostApplicationProvider::SystemFrontmostApplicationProvider(std::shared_ptr<X11ActiveWindow> activeWindow)
    : activeWindow_(std::move(activeWindow)) {}

std::optional<FrontmostApplication> SystemFrontmostApplicationProvider::frontmostApplication() {
  if (!activeWindow_) return std::nullopt;
  const auto window = activeWindow_->active();
  if (!window) return std::nullopt;
  FrontmostApplication application;
  application.bundleIdentifier = window->applicationId ? window->applicationId : window->windowClass;
  application.processIdentifier = window->processId.value_or(0);
  return application;
}

}  // namespace murmly
