/*
 * Turns the probe into an exit status. Both pointers are checked before either is dereferenced, so
 * a missing one ends the task before the countdown starts and nothing is written.
 */
#include "insertion/AXProbeMode.h"

#include "insertion/AXInsertionProbeRunner.h"

namespace murmly {

Task<int> runAXProbeMode(double delay, AXFocusedTextElementProviding* provider,
                         FrontmostApplicationProviding* frontmostProvider, std::ostream& out, std::ostream& err) {
  if (!provider || !frontmostProvider) {
    err << "murmly: --ax-probe: this build has no Accessibility layer for the focused application; nothing was "
           "written\n";
    co_return 1;
  }
  co_await AXInsertionProbeRunner::run(*provider, *frontmostProvider, delay, WorkerPool::shared(), out);
  co_return 0;
}

}  // namespace murmly
