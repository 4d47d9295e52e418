#pragma once

#include <mutex>
#include <string>

namespace murmly {

// The reference-counted lift of the speech engine's offline switch: the first lift switches
// the engine online, the last release switches it offline again, so overlapping downloads keep
// it online until the last one ends. Only downloads lift it. Thread-safe.
class OnlineLift {
 public:
  // The one instance for the process, at depth 0.
  static OnlineLift& shared();

  // `reason` appears in the log lines "Network lifted for …" and "Network closed again after …".
  void lift(const std::string& reason);
  void release(const std::string& reason);

  int depth() const;

 private:
  mutable std::mutex mutex_;
  int depth_ = 0;
};

// Lifts for its lifetime.
class ScopedOnlineLift {
 public:
  explicit ScopedOnlineLift(std::string reason) : reason_(std::move(reason)) { OnlineLift::shared().lift(reason_); }
  ~ScopedOnlineLift() { OnlineLift::shared().release(reason_); }
  ScopedOnlineLift(const ScopedOnlineLift&) = delete;
  ScopedOnlineLift& operator=(const ScopedOnlineLift&) = delete;

 private:
  std::string reason_;
};

}  // namespace murmly
