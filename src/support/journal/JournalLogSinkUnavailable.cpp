#include "support/JournalLogSink.h"

namespace murmly {

// This build has no libsystemd: the journal sink drops everything.
void JournalLogSink::write(const LogRecord&) {}

bool JournalLogSink::isAvailable() { return false; }

}  // namespace murmly
