/*
 * Wires the insertion objects together by reference; the constructor does nothing else itself.
 */
#include "insertion/InsertionGraph.h"

namespace murmly {

// Members are initialised in the header's declaration order, whatever the order here. Each must be
// declared after the members it is given: clipboardSettings_, then clipboardManager_, then
// clipboardStrategy_, then coordinator_. Reordering the declarations would hand a constructor a
// reference to an object not yet built.
InsertionGraph::InsertionGraph(AppState& appState, UserDefaults& defaults, InsertionAdapters adapters,
                               Executor& workers)
    : gate_(adapters.secureInputChecker),
      degradedPathHandler_(adapters.degradedPathPasteboard, adapters.notifier),
      overrideStore_(defaults),
      coordinatorSettings_(defaults),
      clipboardSettings_(defaults),
      clipboardManager_(adapters.clipboardReader, adapters.clipboardWriter, adapters.scheduler, clipboardSettings_),
      clipboardStrategy_(clipboardManager_, adapters.pasteEventPoster),
      axWriter_(adapters.focusedElementProvider),
      accessibilityStrategy_(axWriter_, workers),
      unicodeKeystrokeStrategy_(adapters.keystrokeEventPoster),
      coordinator_(appState, gate_, degradedPathHandler_, overrideStore_, coordinatorSettings_,
                   adapters.frontmostApplicationProvider,
                   {clipboardStrategy_, accessibilityStrategy_, unicodeKeystrokeStrategy_}, workers) {}

}  // namespace murmly
