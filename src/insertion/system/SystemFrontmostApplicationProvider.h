#pragma once

#include <memory>

#include "insertion/FrontmostApplicationProviding.h"

namespace murmly {

class X11ActiveWindow;

// The frontmost application on X11: the active window (_NET_ACTIVE_WINDOW), its process
// (_NET_WM_PID; 0 when the window does not say) and, standing in for a bundle identifier, its
// desktop-entry id (_GTK_APPLICATION_ID) or else its WM_CLASS class ("org.gnome.gedit",
// "firefox", "XTerm"): the per-application overrides and the allow-list are keyed by it.
// None without a display or an active window. Any thread.
class SystemFrontmostApplicationProvider final : public FrontmostApplicationProviding {
 public:
  explicit SystemFrontmostApplicationProvider(std::shared_ptr<X11ActiveWindow> activeWindow);

  std::optional<FrontmostApplication> frontmostApplication() override;

 private:
  std::shared_ptr<X11ActiveWindow> activeWindow_;
};

}  // namespace murmly
