#pragma once

#include <chrono>
#include <string>

namespace murmly {

// The desktop notification service (org.freedesktop.Notifications) on the D-Bus session bus.
// Blocking calls, each bounded by kCallTimeout; any thread.
class DesktopNotifications {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{2000};

  // Whether a notification service runs on the session bus (false without a session bus).
  static bool isServicePresent();
  // Shows one notification from "Murmly" with the title and body and the service's default
  // expiry; false when it could not be delivered to the service.
  static bool post(const std::string& title, const std::string& body);
};

}  // namespace murmly
