#pragma once

#include <optional>
#include <string>

#include "insertion/DegradedPathNotifying.h"
#include "insertion/PasteboardWriting.h"

namespace murmly {

// What happens to a dictation's text while secure input forbids typing: it is left on the
// clipboard as plain text (no session marker, no restore), the event is logged, and a
// notification tells the user to paste by hand. Never fails; when the clipboard cannot be
// written it only logs that, and tells the user nothing that is not true.
class SecureInputDegradedPathHandler {
 public:
  // Both must outlive the handler. The pasteboard writer is an instance of its own, not the
  // clipboard manager's.
  SecureInputDegradedPathHandler(PasteboardWriting& pasteboardWriter, DegradedPathNotifying& notifier)
      : pasteboardWriter_(pasteboardWriter), notifier_(notifier) {}

  void handle(const std::string& text, const std::optional<std::string>& holderName);

  // The notification texts.
  static constexpr const char* kNotificationTitle = "Murmly";
  static std::string notificationBody(const std::optional<std::string>& holderName);

 private:
  PasteboardWriting& pasteboardWriter_;
  DegradedPathNotifying& notifier_;
};

}  // namespace murmly
