/*
 * Combines download progress and prepared files into one fraction; each ProgressBox call updates
 * the state and computes the value under the lock, then reports it after unlocking, so the
 * callback may call the box again.
 */
#include "speech/DownloadProgressAggregator.h"

#include <algorithm>
#include <cmath>

namespace murmly {

DownloadProgressAggregator::DownloadProgressAggregator(const SpeechModelDescriptor& descriptor) {
  const double total = static_cast<double>(descriptor.totalBytes());
  // Keeps an empty catalogue size from dividing by zero.
  const double divisor = total < 1 ? 1 : total;
  for (const auto& [name, bytes] : descriptor.artifactBytes) weights[name] = static_cast<double>(bytes) / divisor;
}

double DownloadProgressAggregator::fraction() const {
  double prepared = 0;
  for (const auto& name : compiled) {
    const auto weight = weights.find(name);
    // Names without a weight add nothing. With files of 300 and 100 bytes out of 400 and the
    // download complete, preparing the larger gives 0.5 + 0.5 × 0.75 = 0.875.
    if (weight != weights.end()) prepared += weight->second;
  }
  return std::min(1.0, 0.5 * bytesFraction + 0.5 * std::min(prepared, 1.0));
}

void ProgressBox::engineDownloadProgress(double fraction) {
  double value = 2 * fraction;
  if (!std::isfinite(value) || value <= 0) value = 0;
  if (value > 1) value = 1;
  double current = 0;
  {
    std::lock_guard lock(mutex_);
    aggregator_.bytesFraction = value;
    current = aggregator_.fraction();
  }
  report(current);
}

void ProgressBox::markCompiled(const std::string& name) {
  double current = 0;
  {
    std::lock_guard lock(mutex_);
    aggregator_.compiled.insert(name);
    current = aggregator_.fraction();
  }
  report(current);
}

void ProgressBox::reportCurrent() {
  double current = 0;
  {
    std::lock_guard lock(mutex_);
    current = aggregator_.fraction();
  }
  report(current);
}

}  // namespace murmly
