#pragma once

#include <iostream>
#include <ostream>

#include "insertion/AXFocusedTextElementProviding.h"
#include "insertion/FrontmostApplicationProviding.h"
#include "support/Task.h"

namespace murmly {

// The --ax-probe launch mode, run on the main executor: the probe against the given providers
// (the production ones, which the composition root makes), the report on `out`. Answers the exit
// status: 0 whatever the report says; 1, with a message on `err`, when this build has no
// Accessibility layer to probe (a provider is missing).
Task<int> runAXProbeMode(double delay, AXFocusedTextElementProviding* provider,
                         FrontmostApplicationProviding* frontmostProvider, std::ostream& out = std::cout,
                         std::ostream& err = std::cerr);

}  // namespace murmly
