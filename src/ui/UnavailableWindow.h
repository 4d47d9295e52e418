#pragma once

#include <string>

#include "ui/WindowPresenting.h"

namespace murmly {

// Stands in for a window this build does not have: opening it logs one error line naming it
// ("The settings window is not available in this build"), so a chosen menu item never does
// nothing silently. Main thread only.
class UnavailableWindow final : public SettingsWindowPresenting, public HistoryWindowPresenting {
 public:
  // `name`: how the line names the window, "settings" or "history".
  explicit UnavailableWindow(std::string name) : name_(std::move(name)) {}

  bool canEdit() const override { return true; }
  void show() override;

 private:
  std::string name_;
};

}  // namespace murmly
