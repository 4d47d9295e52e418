#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murmly {

// The levels of the unified log, lowest first. `notice` is the platform's default level and is
// printed "default".
enum class LogLevel { debug, info, notice, error, fault };

// "debug", "info", "default", "error" or "fault".
std::string_view logLevelName(LogLevel level);

// Reads a level's printed name; "notice" is accepted for `notice` as well. None for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// One line of the log, already formatted.
struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::info;
  std::string subsystem;
  std::string category;
  std::string message;
};

// Where log lines go. write() may be called from any thread, concurrently, and must not throw
// (an exception is caught and dropped by the logger); it is never called with a logger lock held.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;

  // A sink that answers true receives records of every level, also those below the minimum
  // level (a capturing sink in tests); the others receive only the enabled levels.
  virtual bool receivesAllLevels() const { return false; }
};

}  // namespace murmly
