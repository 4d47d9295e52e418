#pragma once

#include "insertion/AXFocusedTextElementProviding.h"
#include "insertion/AccessibilityInsertionStrategy.h"
#include "insertion/ClipboardManager.h"
#include "insertion/ClipboardPasteStrategy.h"
#include "insertion/DegradedPathNotifying.h"
#include "insertion/EventPosting.h"
#include "insertion/FocusedElementAXTextWriter.h"
#include "insertion/FrontmostApplicationProviding.h"
#include "insertion/InsertionCoordinator.h"
#include "insertion/InsertionSettings.h"
#include "insertion/PasteboardReading.h"
#include "insertion/PasteboardWriting.h"
#include "insertion/PerAppOverrideStore.h"
#include "insertion/Scheduling.h"
#include "insertion/SecureInputChecking.h"
#include "insertion/SecureInputDegradedPathHandler.h"
#include "insertion/SecureInputGate.h"
#include "insertion/UnicodeKeystrokeStrategy.h"

namespace murmly {

// The desktop services insertion runs on. In production each is a System... object the
// composition root makes (two pasteboards and two event posters, one per user); tests pass fakes.
struct InsertionAdapters {
  SecureInputChecking& secureInputChecker;
  PasteboardWriting& degradedPathPasteboard;  // the degraded path's own pasteboard
  DegradedPathNotifying& notifier;
  FrontmostApplicationProviding& frontmostApplicationProvider;
  PasteboardReading& clipboardReader;  // the clipboard manager's pasteboard (reader and writer)
  PasteboardWriting& clipboardWriter;
  Scheduling& scheduler;  // SystemScheduler on "com.murmly.insertion.scheduler"
  EventPosting& pasteEventPoster;
  EventPosting& keystrokeEventPoster;
  AXFocusedTextElementProviding& focusedElementProvider;
};

// The whole insertion graph, built once in dependency order over the adapters and kept for the
// life of the process: the secure-input gate and degraded path, the overrides and settings, the
// clipboard manager, the three strategies and the coordinator, which is the program's
// TextInserting. The adapters, the state, the store and `workers` must outlive it.
class InsertionGraph {
 public:
  InsertionGraph(AppState& appState, UserDefaults& defaults, InsertionAdapters adapters, Executor& workers);
  InsertionGraph(const InsertionGraph&) = delete;
  InsertionGraph& operator=(const InsertionGraph&) = delete;

  InsertionCoordinator& coordinator() { return coordinator_; }

 private:
  SecureInputGate gate_;
  SecureInputDegradedPathHandler degradedPathHandler_;
  PerAppOverrideStore overrideStore_;
  InsertionSettings coordinatorSettings_;
  InsertionSettings clipboardSettings_;
  ClipboardManager clipboardManager_;
  ClipboardPasteStrategy clipboardStrategy_;
  FocusedElementAXTextWriter axWriter_;
  AccessibilityInsertionStrategy accessibilityStrategy_;
  UnicodeKeystrokeStrategy unicodeKeystrokeStrategy_;
  InsertionCoordinator coordinator_;
};

}  // namespace murmly
