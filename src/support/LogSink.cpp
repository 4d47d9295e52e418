/*
 * Maps log levels to printed names and back; the two functions must stay in step, so that a
 * printed name parses to its own level.
 */
#include "support/LogSink.h"

namespace murmly {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "default";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "default";
}

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  if (name == "debug") return LogLevel::debug;
  if (name == "info") return LogLevel::info;
  if (name == "default" || name == "notice") return LogLevel::notice;
  if (name == "error") return LogLevel::error;
  if (name == "fault") return LogLevel::fault;
  return std::nullopt;
}

}  // namespace murmly
