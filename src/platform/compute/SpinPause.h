#pragma once

namespace murmly {

// A hint inside a busy-wait loop that this thread is spinning (x86's `pause`): the other
// hardware thread of the core gets the execution units, and leaving the loop does not pay for a
// mis-speculated memory order. A no-op where the processor has no such hint.
void spinPause();

}  // namespace murmly
