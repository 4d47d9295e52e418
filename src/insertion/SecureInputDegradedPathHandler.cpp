#include "insertion/SecureInputDegradedPathHandler.h"

#include "support/Logger.h"

namespace murmly {

std::string SecureInputDegradedPathHandler::notificationBody(const std::optional<std::string>& holderName) {
  if (holderName) return *holderName + " is using Secure Input — your text is on the clipboard, press ⌘V";
  return "Secure Input is active — your text is on the clipboard, press ⌘V";
}

void SecureInputDegradedPathHandler::handle(const std::string& text, const std::optional<std::string>& holderName) {
  const Logger& log = appLogger("Insertion");
  if (!pasteboardWriter_.write(text, {})) {
    // Neither the log nor a notification may claim the text is on the clipboard; the dictation
    // stays in the history as not inserted.
    log.error("Insertion degraded: Secure Input active and the clipboard could not be written; text not copied");
    return;
  }
  if (holderName) {
    log.info("Insertion degraded: Secure Input held by %{public}@; text copied to clipboard", *holderName);
  } else {
    log.info("Insertion degraded: Secure Input active (holder unresolved); text copied to clipboard");
  }
  notifier_.notify(kNotificationTitle, notificationBody(holderName));
}

}  // namespace murmly
