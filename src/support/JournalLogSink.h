#pragma once

#include "support/LogSink.h"

namespace murmly {

// Sends each record to the systemd journal with MESSAGE, PRIORITY (debug 7, info 6, default 5,
// error 3, fault 2), SYSLOG_IDENTIFIER=murmly, MURMLY_SUBSYSTEM and MURMLY_CATEGORY.
// Builds without libsystemd carry a stand-in that is not available and drops every record.
class JournalLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;

  // False in builds without libsystemd.
  static bool isAvailable();
};

}  // namespace murmly
