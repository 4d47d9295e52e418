#pragma once

#include "support/Clock.h"
#include "support/Task.h"

namespace murmly {

// Inside a task: waits `duration` on the task's executor clock without holding a thread, and
// keeps waiting when the task is cancelled. For key sequences that must go out whole and with
// their pauses once begun: sent without them, an application may see the modifier released
// before the key it modifies.
Task<void> pauseIgnoringCancellation(Duration duration);

}  // namespace murmly
