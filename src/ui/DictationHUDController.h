#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pipeline/AppState.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/Task.h"
#include "ui/HUDPresentation.h"
#include "ui/HUDViewModel.h"

namespace murmly {

// Decides what the HUD shows and when it is on screen, from the application state alone, and
// drives the floating panel. Main thread only: `main` is the main executor (its clock is the
// media clock of the HUD's timing), and every subscription, queued refresh and timer runs there.
//
// Made through create() so that queued work and timers can hold it weakly: once it is gone they
// do nothing.
class DictationHUDController : public std::enable_shared_from_this<DictationHUDController> {
 public:
  // `requestSessionEnd(cancel)` asks the trigger key's event tap to end (false) or cancel (true)
  // the dictation; the answer comes back as a phase change. `hidesUnderSecureInput`: nothing is
  // shown while another application holds secure input.
  static std::shared_ptr<DictationHUDController> create(Executor& main, AppState& appState,
                                                        std::function<void(bool cancel)> requestSessionEnd,
                                                        HUDWindowSystem& windowSystem,
                                                        bool hidesUnderSecureInput);
  ~DictationHUDController();
  DictationHUDController(const DictationHUDController&) = delete;
  DictationHUDController& operator=(const DictationHUDController&) = delete;

  // Takes the panel off screen: with a fade, or at once when `immediately` (termination). A
  // fading hide waits while a mouse button is held; a hide at once does not.
  void hide(bool immediately);

  HUDViewModel& model() { return model_; }
  // The panel, once the first show made it.
  HUDPanel* panel() const { return panel_.get(); }
  bool isHidePending() const { return hideIsPending_; }

  // How long a mouse button is polled before a pending hide is tried again.
  static constexpr Duration kPendingHidePoll = std::chrono::milliseconds(50);

 private:
  DictationHUDController(Executor& main, AppState& appState, std::function<void(bool)> requestSessionEnd,
                         HUDWindowSystem& windowSystem, bool hidesUnderSecureInput);
  void subscribe();

  double now() const;
  void scheduleRefresh();
  void refresh();
  HUDVisualState derive(double now) const;
  void trackProcessing(const AppState::Phase& phase, double now);
  void apply(const HUDVisualState& state);
  void scheduleDwell(double delaySeconds);
  void updateMessageTimer(const HUDVisualState& state);
  // Sleeps `delay` on the main executor, then runs `then` on this controller unless cancelled.
  Task<void> startTimer(Duration delay, std::function<void(DictationHUDController&)> then);

  void show();
  void recheckPendingHide();
  void makePanelIfNeeded();
  std::optional<HUDScreen> targetScreen() const;
  void placePanel();

  Executor& main_;
  AppState& appState_;
  std::function<void(bool)> requestSessionEnd_;
  HUDWindowSystem& windowSystem_;
  const bool hidesUnderSecureInput_;
  HUDViewModel model_;
  std::unique_ptr<HUDPanel> panel_;
  std::vector<Subscription> subscriptions_;
  bool hideIsPending_ = false;
  TimerHandle pendingHideTimer_;
  std::optional<double> processingStartedAt_;
  std::optional<Task<void>> loaderTask_;
  bool refreshScheduled_ = false;
  std::optional<double> loaderShownAt_;
  std::optional<Task<void>> dwellTask_;
  std::optional<Task<void>> messageTask_;
  // Raised by every show and hide, so that the completion of a superseded fade does nothing.
  std::uint64_t fadeGeneration_ = 0;
};

}  // namespace murmly
