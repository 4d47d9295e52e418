#pragma once

#include "support/Published.h"
#include "ui/HUDVisualState.h"
#include "ui/WaveformDriver.h"

namespace murmly {

// What the HUD's content view observes. Main thread only; `state` is written by the controller.
class HUDViewModel {
 public:
  explicit HUDViewModel(std::function<float()> level) : waveform_(std::move(level)) {}

  Published<HUDVisualState> state{HUDVisualState::hidden()};
  // Mirrors the desktop's reduce-motion setting: no fades and no state animation when true.
  Published<bool> reduceMotion{false};

  WaveformDriver& waveform() { return waveform_; }

 private:
  WaveformDriver waveform_;
};

}  // namespace murmly
