#pragma once

#include <memory>

#include "insertion/InsertionGraph.h"
#include "insertion/SystemScheduler.h"
#include "insertion/system/SystemAXFocusedTextElementProvider.h"
#include "insertion/system/SystemDegradedPathNotifier.h"
#include "insertion/system/SystemEventPoster.h"
#include "insertion/system/SystemFrontmostApplicationProvider.h"
#include "insertion/system/SystemPasteboard.h"
#include "insertion/system/SystemSecureInputChecker.h"
#include "support/SerialQueue.h"

namespace murmly {

class X11ActiveWindow;
class X11Clipboard;
class X11KeyInjector;

// Every production adapter insertion runs on, over the Linux desktop, made once by the
// composition root: two pasteboards over one X11 clipboard connection, two event posters over one
// XTest connection, the scheduler on "com.murmly.insertion.scheduler", and one of each other.
// Without a display each adapter answers unavailable (empty reads, failed writes and posts, no
// focused element, no frontmost application), so an insertion ends as not inserted.
// `secureInput` must outlive this object.
class DesktopInsertionAdapters {
 public:
  explicit DesktopInsertionAdapters(const SecureInputSource& secureInput);
  DesktopInsertionAdapters(const DesktopInsertionAdapters&) = delete;
  DesktopInsertionAdapters& operator=(const DesktopInsertionAdapters&) = delete;

  InsertionAdapters adapters();
  // Whether the display connections could be made.
  bool hasDisplay() const { return hasDisplay_; }

 private:
  std::shared_ptr<X11Clipboard> clipboard_;
  std::shared_ptr<X11KeyInjector> keys_;
  std::shared_ptr<X11ActiveWindow> activeWindow_;
  bool hasDisplay_ = false;
  SystemSecureInputChecker secureInputChecker_;
  SystemPasteboard degradedPathPasteboard_;
  SystemPasteboard clipboardPasteboard_;
  SystemDegradedPathNotifier notifier_;
  SystemFrontmostApplicationProvider frontmostApplicationProvider_;
  SystemEventPoster pasteEventPoster_;
  SystemEventPoster keystrokeEventPoster_;
  SystemAXFocusedTextElementProvider focusedElementProvider_;
  // Last, so destroyed first: its thread is joined before the pasteboards a scheduled restore
  // writes through are gone (a restore may be running while the adapters are destroyed).
  SerialQueue schedulerQueue_;
  SystemScheduler scheduler_;
};

// The --ax-probe mode over the desktop's own providers (see runAXProbeMode).
Task<int> runDesktopAXProbe(double delay);

}  // namespace murmly
