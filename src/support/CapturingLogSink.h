#pragma once

#include "support/LogSink.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// Keeps every record it receives, of every level, for tests to inspect. Thread-safe.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  bool receivesAllLevels() const override { return true; }

  std::vector<LogRecord> records() const;
  // The messages of one category, oldest first.
  std::vector<std::string> messages(std::string_view category) const;
  // True when a record of this level has exactly this message.
  bool contains(LogLevel level, std::string_view message) const;
  // True when a record of this level has a message containing `fragment`.
  bool containsFragment(LogLevel level, std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Attaches a CapturingLogSink to the process-wide log for its lifetime. While one is attached,
// debug lines are formatted and reach it even when the minimum level would drop them.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingLogSink& sink() const { return *sink_; }
  std::vector<LogRecord> records() const { return sink_->records(); }
  std::vector<std::string> messages(std::string_view category) const {
    return sink_->messages(category);
  }
  bool contains(LogLevel level, std::string_view message) const {
    return sink_->contains(level, message);
  }
  bool containsFragment(LogLevel level, std::string_view fragment) const {
    return sink_->containsFragment(level, fragment);
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
};

}  // namespace murmly
