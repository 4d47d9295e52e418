#include "insertion/ClipboardPasteStrategy.h"

#include "insertion/UninterruptiblePause.h"

namespace murmly {

Task<InsertionOutcome> ClipboardPasteStrategy::insert(std::string text,
                                                      std::optional<FrontmostApplication> /*application*/) {
  if (text.empty()) co_return InsertionOutcome::notApplicable(kEmptyTextReason);
  if (!clipboardManager_.writeForPaste(text, kRestoreDelay)) {
    co_return InsertionOutcome::notApplicable(kPasteboardWriteFailedReason);
  }
  co_await pauseIgnoringCancellation(kPrePasteDelay);

  // A modifier the user still holds would turn the shortcut into another one.
  if ((eventPoster_.heldModifierFlags() & kHeldModifiersMask) != 0) eventPoster_.postFlagsChanged(0);
  if (!eventPoster_.postFlagsChanged(kCommandFlag)) {
    // Without the modifier the key would type a bare "v": send nothing more.
    co_return InsertionOutcome::notApplicable(kPasteNotPostedReason);
  }
  co_await pauseIgnoringCancellation(kInterEventDelay);
  const bool keyPosted = eventPoster_.postKeyDown(kVirtualKeyV, kCommandFlag);
  co_await pauseIgnoringCancellation(kInterEventDelay);
  eventPoster_.postKeyUp(kVirtualKeyV, kCommandFlag);
  co_await pauseIgnoringCancellation(kInterEventDelay);
  eventPoster_.postFlagsChanged(0);
  co_return keyPosted ? InsertionOutcome::inserted() : InsertionOutcome::notApplicable(kPasteNotPostedReason);
}

}  // namespace murmly
