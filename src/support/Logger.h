#pragma once

#include "support/Format.h"
#include "support/LogSink.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace murmly {

// The process-wide list of sinks. Thread-safe. At start it holds one StandardErrorLogSink, or,
// with MURMLY_LOG_JOURNAL=1 in a build with libsystemd, one JournalLogSink instead.
void addLogSink(std::shared_ptr<LogSink> sink);
void removeLogSink(const std::shared_ptr<LogSink>& sink);

// Records below the minimum level reach only sinks that receive all levels. The minimum starts
// at info, or at the level named by MURMLY_LOG_LEVEL (debug, info, default, error, fault).
void setMinimumLogLevel(LogLevel level);
LogLevel minimumLogLevel();

// Identifies one signpost interval; the end of an interval names the id its beginning answered.
struct SignpostId {
  std::uint64_t value = 0;
  friend bool operator==(SignpostId, SignpostId) = default;
};

// A logger for one subsystem and category, standing in for the platform's unified log.
//
// A call formats its message only when some sink will receive it (the level is enabled, or a
// capturing sink is attached), then hands the record to every sink outside any lock. Logging
// never throws; a sink that throws is skipped. Thread-safe; a Logger is a small value.
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // True when a record of this level would reach at least one sink.
  bool isEnabled(LogLevel level) const;

  template <class... A>
  void log(LogLevel level, std::string_view format, const A&... args) const noexcept {
    if (!isEnabled(level)) return;
    try {
      write(level, formatString(format, args...));
    } catch (...) {
      // Out of memory while formatting: the line is lost, the caller is not disturbed.
    }
  }
  template <class... A>
  void debug(std::string_view format, const A&... args) const noexcept {
    log(LogLevel::debug, format, args...);
  }
  template <class... A>
  void info(std::string_view format, const A&... args) const noexcept {
    log(LogLevel::info, format, args...);
  }
  template <class... A>
  void notice(std::string_view format, const A&... args) const noexcept {
    log(LogLevel::notice, format, args...);
  }
  template <class... A>
  void error(std::string_view format, const A&... args) const noexcept {
    log(LogLevel::error, format, args...);
  }
  template <class... A>
  void fault(std::string_view format, const A&... args) const noexcept {
    log(LogLevel::fault, format, args...);
  }

  // Signposts: debug-level lines "signpost begin <name> id=<n>" and "signpost end <name> id=<n>",
  // each followed by " <message>" when a message is given. Ids are unique in the process and are
  // issued even when debug lines go nowhere.
  SignpostId signpostBegin(std::string_view name, std::string_view message = {}) const noexcept;
  void signpostEnd(std::string_view name, SignpostId id, std::string_view message = {}) const noexcept;

 private:
  void write(LogLevel level, std::string message) const noexcept;

  std::string subsystem_;
  std::string category_;
};

// The logger of subsystem "com.murmly.app" for a category. One instance per category, created
// on first use and kept for the life of the process, so the reference never dangles.
// Thread-safe.
Logger& appLogger(std::string_view category);

inline constexpr std::string_view kAppLogSubsystem = "com.murmly.app";

// A signpost interval that begins on construction and ends on destruction (or at end()).
// It may end on another thread than the one it began on. The logger must outlive it; appLogger's
// loggers always do.
class SignpostInterval {
 public:
  SignpostInterval(const Logger& logger, std::string name, std::string_view message = {});
  ~SignpostInterval() { end(); }
  SignpostInterval(SignpostInterval&& other) noexcept;
  SignpostInterval& operator=(SignpostInterval&&) = delete;
  SignpostInterval(const SignpostInterval&) = delete;
  SignpostInterval& operator=(const SignpostInterval&) = delete;

  SignpostId id() const { return id_; }
  // Ends the interval once; later calls do nothing.
  void end(std::string_view message = {}) noexcept;

 private:
  const Logger* logger_;
  std::string name_;
  SignpostId id_;
  bool open_ = true;
};

}  // namespace murmly
