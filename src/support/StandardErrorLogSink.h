#pragma once

#include "support/LogSink.h"

#include <string>

namespace murmly {

// Writes each record as one line to standard error, in local time:
//   "2026-12-21 12:34:56.789 info  [audiocapture] message"
// The level is padded to five characters ("default" is longer and is not cut). Each line is
// handed to the kernel in a single write, so lines from different threads do not interleave;
// the sink takes no lock.
class StandardErrorLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;

  // The line write() prints, without the trailing newline.
  static std::string formatLine(const LogRecord& record);
};

}  // namespace murmly
