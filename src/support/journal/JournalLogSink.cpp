#include "support/JournalLogSink.h"

#include <systemd/sd-journal.h>

namespace murmly {
namespace {

int priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
  }
  return 5;
}

}  // namespace

void JournalLogSink::write(const LogRecord& record) {
  // Fails quietly without a running journal; a log line has nowhere else to report that.
  sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%i", priority(record.level),
                  "SYSLOG_IDENTIFIER=murmly", "MURMLY_SUBSYSTEM=%s", record.subsystem.c_str(),
                  "MURMLY_CATEGORY=%s", record.category.c_str(), nullptr);
}

bool JournalLogSink::isAvailable() { return true; }

}  // namespace murmly
