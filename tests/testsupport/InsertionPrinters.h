#pragma once

#include <ostream>

#include "insertion/AXInsertionProbeRunner.h"
#include "insertion/AXWriteResult.h"
#include "insertion/InsertionOutcome.h"

namespace murmly {

// Readable values in failure messages (found by GoogleTest through the types' namespace).
inline void PrintTo(const InsertionOutcome& outcome, std::ostream* os) { *os << outcome.toString(); }
inline void PrintTo(const AXWriteResult& result, std::ostream* os) { *os << AXInsertionProbeRunner::describe(result); }
inline void PrintTo(const AXWriteVerdict& verdict, std::ostream* os) {
  PrintTo(AXWriteResult::wrote(verdict), os);
}

}  // namespace murmly
