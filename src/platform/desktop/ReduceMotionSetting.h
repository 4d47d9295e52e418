#pragma once

#include <functional>
#include <memory>

namespace murmly {

// The desktop's "reduce animation" preference: GNOME's org.gnome.desktop.interface
// enable-animations (false means reduce motion), read through GSettings; false where that
// setting does not exist. Main thread only; change notices arrive through the GLib main context,
// which Qt's event loop runs on Linux.
class ReduceMotionSetting {
 public:
  ReduceMotionSetting();
  ~ReduceMotionSetting();
  ReduceMotionSetting(const ReduceMotionSetting&) = delete;
  ReduceMotionSetting& operator=(const ReduceMotionSetting&) = delete;

  bool reduceMotion() const;
  // Replaces the one change callback (none: no callback).
  void setOnChange(std::function<void()> changed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmly
