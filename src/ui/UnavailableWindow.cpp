/*
 * Logs an error in place of either window, one override serving both interfaces.
 */
#include "ui/UnavailableWindow.h"

#include "support/Logger.h"

namespace murmly {

void UnavailableWindow::show() {
  appLogger("statusitem").error("The %{public}s window is not available in this build", name_);
}

}  // namespace murmly
