#include "ui/WaveformDriver.h"

namespace murmly {

WaveformDriver::WaveformDriver(std::function<float()> level)
    : model_(24, 0.02, 0.3, 0.06), level_(std::move(level)), lastHeights_(model_.heights(0)) {}

std::vector<double> WaveformDriver::sample(double t) {
  const float level = level_ ? level_() : 0.0F;
  // "Not yet" needs the same level and less than 0.1 s since the last ingest; a difference
  // that is not a number is not "less".
  const bool unchangedAndRecent = lastIngestedLevel_ && *lastIngestedLevel_ == level && lastIngestTime_ &&
                                  t - *lastIngestTime_ < 0.1;
  if (!unchangedAndRecent) {
    model_.ingest(level, t);
    lastIngestedLevel_ = level;
    lastIngestTime_ = t;
  }
  lastHeights_ = model_.heights(t);
  return lastHeights_;
}

void WaveformDriver::reset() {
  model_.levels.assign(model_.barCount, 0.0);
  model_.previousNewest = 0;
  model_.lastIngest.reset();
  lastIngestedLevel_.reset();
  lastIngestTime_.reset();
  lastHeights_ = model_.heights(0);
}

}  // namespace murmly
