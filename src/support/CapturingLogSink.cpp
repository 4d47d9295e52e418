/*
 * Collects log records in arrival order under one mutex, which the queries also hold because an
 * append can move the vector's storage. The scoped capture registers such a sink on construction
 * and unregisters it on destruction.
 */
#include "support/CapturingLogSink.h"

#include "support/Logger.h"

namespace murmly {

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller's snapshot is unaffected by later
  // writes or a clear.
  return records_;
}

std::vector<std::string> CapturingLogSink::messages(std::string_view category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.category == category) out.push_back(r.message);
  }
  return out;
}

bool CapturingLogSink::contains(LogLevel level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

bool CapturingLogSink::containsFragment(LogLevel level, std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    // An empty fragment is found at position 0, so it matches any record of the level.
    if (r.level == level && r.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()) {
  addLogSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() { removeLogSink(sink_); }

}  // namespace murmly
