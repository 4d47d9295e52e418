#pragma once

#include "speech/models/ModelStoreSnapshot.h"

namespace murmly {

// The settings window as the status menu opens it. Main thread only.
class SettingsWindowPresenting {
 public:
  virtual ~SettingsWindowPresenting() = default;

  // Whether the settings may be changed now (the settings model's edit guard: no dictation
  // under way). Opening is refused, silently, while it answers false.
  virtual bool canEdit() const = 0;
  // Brings the window to the front, making it on first use and reusing it afterwards.
  virtual void show() = 0;
  // Every snapshot the speech-model store reports, for the window's model section.
  virtual void modelStoreDidChange(const ModelStoreSnapshot&) {}
};

// The dictation-history window as the status menu opens it. Main thread only.
class HistoryWindowPresenting {
 public:
  virtual ~HistoryWindowPresenting() = default;

  // Brings the window to the front, making it on first use and reusing it afterwards.
  virtual void show() = 0;
};

}  // namespace murmly
