/*
 * Moves the bus calls onto a serial queue, where notifications go out one at a time in the order
 * given.
 */
#include "insertion/system/SystemDegradedPathNotifier.h"

#include "platform/notifications/DesktopNotifications.h"
#include "support/Logger.h"

namespace murmly {

SystemDegradedPathNotifier::SystemDegradedPathNotifier()
    : queue_("com.murmly.insertion.notifications", QueuePriority::utility) {}

void SystemDegradedPathNotifier::notify(const std::string& title, const std::string& body) {
  // Copies of both texts travel with the job, which may run after the caller's strings are gone.
  queue_.post([title, body] {
    if (!DesktopNotifications::isServicePresent()) return;
    if (!DesktopNotifications::post(title, body)) {
      appLogger("Insertion").info("Notification not delivered: the desktop notification service refused it");
    }
  });
}

}  // namespace murmly
