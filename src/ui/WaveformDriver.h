#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ui/WaveformModel.h"

namespace murmly {

// Feeds the microphone level into the waveform model as the live waveform is drawn. Main
// thread only. The model gets a changed level at once and an unchanged one every 0.1 s, so the
// bars keep scrolling through silence.
class WaveformDriver {
 public:
  // `level` answers the current microphone level, 0 to 1.
  explicit WaveformDriver(std::function<float()> level);

  // Called once per displayed frame with the frame's time in seconds; answers the bar heights.
  std::vector<double> sample(double t);
  // Back to a flat waveform: every recording starts from one.
  void reset();

  // The heights of the last sample or reset, drawn by the frozen waveform.
  const std::vector<double>& lastHeights() const { return lastHeights_; }
  const WaveformModel& model() const { return model_; }

 private:
  WaveformModel model_;
  std::function<float()> level_;
  std::optional<float> lastIngestedLevel_;
  std::optional<double> lastIngestTime_;
  std::vector<double> lastHeights_;
};

}  // namespace murmly
