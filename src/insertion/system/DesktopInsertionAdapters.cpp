/*
 * Opens the X11 connections, builds the insertion adapters on top of them and hands these out as
 * one bundle. Adapters that need a connection share ownership of it, and get a null one when it
 * could not be opened. The probe stands apart and opens an active-window connection of its own.
 */
#include "insertion/system/DesktopInsertionAdapters.h"

#include "insertion/AXProbeMode.h"
#include "platform/x11/X11ActiveWindow.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyInjector.h"

namespace murmly {

DesktopInsertionAdapters::DesktopInsertionAdapters(const SecureInputSource& secureInput)
    : clipboard_(X11Clipboard::open()),
      keys_(X11KeyInjector::open()),
      activeWindow_(X11ActiveWindow::open()),
      hasDisplay_(clipboard_ && keys_ && activeWindow_),
      secureInputChecker_(secureInput),
      degradedPathPasteboard_(clipboard_),
      clipboardPasteboard_(clipboard_),
      frontmostApplicationProvider_(activeWindow_),
      pasteEventPoster_(keys_),
      keystrokeEventPoster_(keys_),
      schedulerQueue_(SystemScheduler::kQueueLabel, QueuePriority::userInitiated),
      scheduler_(schedulerQueue_) {}

InsertionAdapters DesktopInsertionAdapters::adapters() {
  // clipboardPasteboard_ fills two places with one instance, while the degraded path has a
  // separate pasteboard.
  return InsertionAdapters{secureInputChecker_,      degradedPathPasteboard_, notifier_,
                           frontmostApplicationProvider_, clipboardPasteboard_,    clipboardPasteboard_,
                           scheduler_,               pasteEventPoster_,       keystrokeEventPoster_,
                           focusedElementProvider_};
}

Task<int> runDesktopAXProbe(double delay) {
  SystemAXFocusedTextElementProvider provider;
  SystemFrontmostApplicationProvider frontmostProvider(X11ActiveWindow::open());
  // Awaited here instead of passing the task on, because the probe holds pointers to locals that
  // live only as long as this coroutine.
  co_return co_await runAXProbeMode(delay, &provider, &frontmostProvider);
}

}  // namespace murmly
