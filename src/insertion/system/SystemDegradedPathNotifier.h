#pragma once

#include <memory>

#include "insertion/DegradedPathNotifying.h"
#include "support/SerialQueue.h"

namespace murmly {

// The degraded path's notification through the desktop notification service
// (org.freedesktop.Notifications over D-Bus). "Allowed" means such a service runs on the session
// bus; the program never asks for anything. `notify` answers at once: the bus calls run on a
// queue of the notifier's own ("com.murmly.insertion.notifications"); a notification still
// queued when the notifier is destroyed is delivered first.
class SystemDegradedPathNotifier final : public DegradedPathNotifying {
 public:
  SystemDegradedPathNotifier();

  void notify(const std::string& title, const std::string& body) override;

 private:
  SerialQueue queue_;
};

}  // namespace murmly
