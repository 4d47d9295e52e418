#pragma once

#include "insertion/ClipboardManager.h"
#include "insertion/EventPosting.h"
#include "insertion/InsertionStrategy.h"

namespace murmly {

// The default road: the text goes on the clipboard as a marked item, a synthetic paste shortcut
// (Command-V, which the production poster maps to the desktop's paste modifier) is sent, and the
// clipboard is put back 0.25 s after the write unless something else wrote to it meanwhile.
//
// Once begun, the key sequence is sent whole and with its pauses, also when the surrounding
// operation is cancelled: a half-sent shortcut would leave a modifier down or type a bare "v".
class ClipboardPasteStrategy final : public InsertionStrategy {
 public:
  static constexpr Duration kPrePasteDelay = std::chrono::milliseconds(100);
  static constexpr Duration kRestoreDelay = std::chrono::milliseconds(250);
  static constexpr Duration kInterEventDelay = std::chrono::milliseconds(10);

  // Reasons of the notApplicable outcomes.
  static constexpr const char* kPasteboardWriteFailedReason = "pasteboardWriteFailed";
  static constexpr const char* kPasteNotPostedReason = "pasteKeystrokeNotPosted";

  // Both must outlive the strategy. The waits run on the executor of the calling task.
  ClipboardPasteStrategy(ClipboardManager& clipboardManager, EventPosting& eventPoster)
      : clipboardManager_(clipboardManager), eventPoster_(eventPoster) {}

  // Answers inserted when the text was written and the shortcut went out; notApplicable for an
  // empty text (nothing is written or sent), a pasteboard that refused the write (nothing is
  // sent), or a shortcut that could not be posted. The application is not used.
  Task<InsertionOutcome> insert(std::string text, std::optional<FrontmostApplication> application) override;

 private:
  ClipboardManager& clipboardManager_;
  EventPosting& eventPoster_;
};

}  // namespace murmly
