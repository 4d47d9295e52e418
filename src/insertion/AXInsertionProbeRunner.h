#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "insertion/AXFocusedTextElementProviding.h"
#include "insertion/AXWriteResult.h"
#include "insertion/FrontmostApplicationProviding.h"
#include "support/Task.h"
#include "support/WorkerPool.h"

namespace murmly {

// The --ax-probe diagnostic: after a countdown it writes a fixed marker into the focused element
// through the Accessibility writer alone (never pasting, never falling back) and reports what the
// element said before and after, the writer's verdict and the outcome insertion would derive.
// No stored state.
class AXInsertionProbeRunner {
 public:
  static constexpr const char* kMarker = "Murmly AX probe ✓";  // 17 UTF-16 units
  static constexpr double kDefaultDelaySeconds = 5.0;

  // What one probe write saw.
  struct Reading {
    std::optional<AXElementDescription> description;
    std::optional<AXTextObservation> before;
    std::optional<AXTextObservation> after;
    AXWriteResult result = AXWriteResult::notAttempted(AXWriteSkipReason::noFocusedElement);
  };

  // The delay in seconds, or none when the arguments (program path first) do not ask for the
  // probe. "--ax-probe" takes the next argument when it is a number (a negative one, or none,
  // gives the default 5 s) and ends the scan; "--ax-probe=N" counts only with a number of zero or
  // more and is skipped otherwise. A value that is not finite or whose whole seconds do not fit
  // a 64-bit integer counts as no number.
  static std::optional<double> delay(const std::vector<std::string>& arguments);

  // Counts down on the calling task's executor (the main thread in the mode; waits suspend, and a
  // cancelled wait goes on), takes the reading on `readingExecutor` (blocking Accessibility calls
  // never run on the caller's thread), logs and prints the report to `out`, and answers it.
  static Task<std::string> run(AXFocusedTextElementProviding& provider,
                               FrontmostApplicationProviding& frontmostProvider, double delay,
                               Executor& readingExecutor = WorkerPool::shared(), std::ostream& out = std::cout);

  // Blocking: describes and observes the focused element, writes the marker through a
  // FocusedElementAXTextWriter over the same provider, and observes the first element again.
  static Reading takeReading(AXFocusedTextElementProviding& provider);

  // The report's texts.
  static std::string describe(const std::optional<AXTextObservation>& observation);
  static std::string describe(const AXWriteResult& result);
  static std::vector<std::string> reportLines(const std::optional<std::string>& bundleIdentifier,
                                              const Reading& reading);

  // The delay to the nearest whole second, halves away from zero.
  static std::int64_t wholeSeconds(double delay);
};

}  // namespace murmly
