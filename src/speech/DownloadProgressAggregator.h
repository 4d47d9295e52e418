#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "speech/models/SpeechModelDescriptor.h"

namespace murmly {

// The fraction of one model download: the repository download fills the first half, the files
// prepared afterwards fill the second half in proportion to their catalogue sizes.
struct DownloadProgressAggregator {
  std::map<std::string, double> weights;  // file name -> share of the model's bytes
  double bytesFraction = 0;                // 0 to 1
  std::set<std::string> compiled;          // files prepared after the download

  explicit DownloadProgressAggregator(const SpeechModelDescriptor& descriptor);

  // 0.5 × bytesFraction + 0.5 × (the prepared files' weights, capped at 1), capped at 1.
  double fraction() const;
};

// One download's progress state, shared with the engine's progress callback (any thread).
// The caller's `report` is always called outside the lock.
class ProgressBox {
 public:
  ProgressBox(const SpeechModelDescriptor& descriptor, std::function<void(double)> report)
      : aggregator_(descriptor), report_(std::move(report)) {}

  // A download-phase report of the engine, 0 to 0.5: doubled, clamped to 0..1 (not a finite
  // number counts 0), stored as bytesFraction, then reported.
  void engineDownloadProgress(double fraction);
  // Records a prepared file and reports.
  void markCompiled(const std::string& name);
  // Reports the current fraction unchanged.
  void reportCurrent();

 private:
  void report(double fraction) const {
    if (report_) report_(fraction);
  }
  std::mutex mutex_;
  DownloadProgressAggregator aggregator_;
  std::function<void(double)> report_;
};

}  // namespace murmly
