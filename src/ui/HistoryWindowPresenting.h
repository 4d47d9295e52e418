#pragma once

namespace murmly {

// Opens the dictation history window: the status menu's "Dictation History…" calls it. Showing
// it again brings the same window to the front with its earlier search text. Main thread only.
class HistoryWindowPresenting {
 public:
  virtual ~HistoryWindowPresenting() = default;
  virtual void show() = 0;
};

}  // namespace murmly
