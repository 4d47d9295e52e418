/*
 * Shows the state of a dictation in a small floating panel. Changes in the application state queue
 * one refresh, which derives the wanted visual state, and apply() decides whether it may replace
 * the present one now or must wait for a loader's minimum time. Timers bring in the delayed
 * loader, end that wait and remove messages. Showing and hiding share a fade generation, so the
 * end of an outdated fade cannot take away a panel that has been shown again. Timers and callbacks
 * hold the controller weakly.
 */
#include "ui/DictationHUDController.h"

#include <chrono>

namespace murmly {
namespace {

// The two loader times are plain seconds because they are compared with differences of now().
constexpr double kLoaderDelay = 0.25;  // processing shows a frozen waveform this long first
constexpr double kLoaderDwell = 0.4;   // a loader, once shown, stays at least this long
constexpr Duration kMessageDuration = std::chrono::seconds(2);
constexpr double kPanelWidth = 260;
constexpr double kPanelHeight = 44;
constexpr double kPanelMargin = 40;
constexpr Duration kFadeIn = std::chrono::milliseconds(140);
constexpr Duration kFadeOut = std::chrono::milliseconds(110);

// Warnings cover what the user can put right, a permission or a missing model; failures get the
// error tone. A generic error shows its own text.
HUDVisualState errorMessage(const MurmlyError& error) {
  using Kind = MurmlyError::Kind;
  using Tone = HUDVisualState::Tone;
  switch (error.kind()) {
    case Kind::generic: return HUDVisualState::message(error.text(), Tone::error);
    case Kind::speechModelUnavailable:
      return HUDVisualState::message("The speech model could not be loaded", Tone::error);
    case Kind::transcriptionFailed: return HUDVisualState::message("Transcription failed", Tone::error);
    case Kind::accessibilityNotGranted:
    case Kind::accessibilityRevoked:
      return HUDVisualState::message("Accessibility permission needed", Tone::warning);
    case Kind::eventTapCreationFailed:
    case Kind::eventTapUnhealthy:
      return HUDVisualState::message("The Trigger Key stopped working", Tone::error);
    case Kind::microphoneDenied: return HUDVisualState::message("Microphone access denied", Tone::warning);
    case Kind::speechModelNotReady: return HUDVisualState::message("Speech model not downloaded", Tone::warning);
  }
  // Reached only by a kind that has no case above; the error's own text then stands in.
  return HUDVisualState::message(error.text(), Tone::error);
}

}  // namespace

std::shared_ptr<DictationHUDController> DictationHUDController::create(Executor& main, AppState& appState,
                                                                       std::function<void(bool)> requestSessionEnd,
                                                                       HUDWindowSystem& windowSystem,
                                                                       bool hidesUnderSecureInput) {
  std::shared_ptr<DictationHUDController> controller(new DictationHUDController(
      main, appState, std::move(requestSessionEnd), windowSystem, hidesUnderSecureInput));
  // Subscribing needs weak_from_this(), which works only once the shared pointer exists.
  controller->subscribe();
  return controller;
}

DictationHUDController::DictationHUDController(Executor& main, AppState& appState,
                                               std::function<void(bool)> requestSessionEnd,
                                               HUDWindowSystem& windowSystem, bool hidesUnderSecureInput)
    : main_(main),
      appState_(appState),
      requestSessionEnd_(std::move(requestSessionEnd)),
      windowSystem_(windowSystem),
      hidesUnderSecureInput_(hidesUnderSecureInput),
      // The application state outlives the controller (both belong to the composition root).
      model_([&appState] { return appState.micLevel.get(); }) {}

DictationHUDController::~DictationHUDController() {
  // The callbacks would find the controller gone anyway; cancelling spares the timers from running
  // on to their end.
  pendingHideTimer_.invalidate();
  for (auto* task : {&loaderTask_, &dwellTask_, &messageTask_}) {
    if (*task) (*task)->cancel();
  }
}

void DictationHUDController::subscribe() {
  std::weak_ptr<DictationHUDController> weak = weak_from_this();
  // Every subscription to the application state leads to the same queued refresh; the values
  // passed along are ignored and read again later.
  auto changed = [weak] {
    if (auto self = weak.lock()) self->scheduleRefresh();
  };
  subscriptions_.push_back(appState_.subscribePhase([changed](const AppState::Phase&) { changed(); }));
  subscriptions_.push_back(appState_.notice.subscribe([changed](const auto&) { changed(); }));
  subscriptions_.push_back(appState_.isSecureInputActive.subscribe([changed](bool) { changed(); }));
  subscriptions_.push_back(appState_.asrReadiness.subscribe([changed](const ASRReadiness&) { changed(); }));
  subscriptions_.push_back(appState_.subscribeModelAvailability([changed](const ModelAvailability&) { changed(); }));

  // The observer only tells of changes, so the current setting is read once here.
  model_.reduceMotion = windowSystem_.reduceMotion();
  subscriptions_.push_back(windowSystem_.observeReduceMotion([weak] {
    if (auto self = weak.lock()) self->model_.reduceMotion = self->windowSystem_.reduceMotion();
  }));
  subscriptions_.push_back(windowSystem_.observeScreens([weak] {
    auto self = weak.lock();
    // A hidden panel needs no move, since show() places it each time.
    if (self && self->panel_ && self->panel_->isVisible()) self->placePanel();
  }));
  subscriptions_.push_back(windowSystem_.observeActiveSpace([weak] {
    auto self = weak.lock();
    if (!self || !self->panel_ || !self->panel_->isVisible()) return;
    self->placePanel();
    // Placing alone does not raise the panel, so it is ordered to the front again after a change
    // of space.
    self->panel_->orderFrontRegardless();
  }));
}

double DictationHUDController::now() const {
  // Taken from the executor's clock; only differences between two readings are used.
  return toSeconds(main_.clock().now().time_since_epoch());
}

void DictationHUDController::scheduleRefresh() {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  // Queued, so that the refresh runs after the field being announced has been stored, and any
  // number of changes before it produce one refresh.
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before the refresh, so that a change made during it queues another one.
      self->refreshScheduled_ = false;
      self->refresh();
    }
  });
}

void DictationHUDController::refresh() {
  const double t = now();
  // Must precede derive(), which reads the start time set here. Both get the same t, so the first
  // refresh of a processing phase sees exactly 0 seconds elapsed.
  trackProcessing(appState_.phase(), t);
  apply(derive(t));
}

// Works out what should be shown without changing anything. Secure input, where it hides the
// panel, wins over a notice, and a notice wins over the phase.
HUDVisualState DictationHUDController::derive(double t) const {
  using Kind = AppState::Phase::Kind;
  using Tone = HUDVisualState::Tone;
  const AppState::Phase& phase = appState_.phase();
  const auto& notice = appState_.notice.get();
  const ASRReadiness& readiness = appState_.asrReadiness.get();
  const ModelAvailability& availability = appState_.modelAvailability();
  const bool secureInput = appState_.isSecureInputActive.get();
  const double elapsed = processingStartedAt_ ? t - *processingStartedAt_ : 0;

  if (hidesUnderSecureInput_ && secureInput) return HUDVisualState::hidden();
  if (notice) {
    switch (*notice) {
      case AppState::Notice::nothingCaptured:
        return HUDVisualState::message("Nothing recorded — hold a little longer", Tone::neutral);
      case AppState::Notice::nothingHeard:
        return HUDVisualState::message("Nothing heard — no words in that recording", Tone::neutral);
      case AppState::Notice::captureCapReached:
        return HUDVisualState::message("Stopped at the 5-minute recording limit", Tone::neutral);
    }
  }
  switch (phase.kind()) {
    case Kind::recording: return HUDVisualState::listening(phase.handsFree());
    case Kind::error:
      return phase.murmlyError() ? errorMessage(*phase.murmlyError()) : HUDVisualState::hidden();
    case Kind::idle: return HUDVisualState::hidden();
    case Kind::processing:
      // A running download is reported ahead of model preparation, and both appear without the
      // loader delay.
      if (availability.kind() == ModelAvailability::Kind::downloading) {
        return HUDVisualState::preparingModel(HUDVisualState::ProgressKind::downloading(availability.fraction()));
      }
      if (readiness.kind() == ASRReadiness::Kind::preparing) {
        return HUDVisualState::preparingModel(HUDVisualState::ProgressKind::compiling());
      }
      // At 0.1 seconds the flag is false and the waveform stays frozen; from 0.25 on it is true.
      // The timer set in trackProcessing() brings the refresh that crosses this limit.
      return HUDVisualState::transcribing(elapsed >= kLoaderDelay);
    case Kind::inserting: return HUDVisualState::inserting();
  }
  return HUDVisualState::hidden();
}

// Runs an action on the main executor after a delay. The caller keeps the returned task in order
// to cancel it, and the action is skipped if the controller has gone in the meantime.
Task<void> DictationHUDController::startTimer(Duration delay, std::function<void(DictationHUDController&)> then) {
  auto body = [weak = weak_from_this(), delay, then = std::move(then)]() -> Task<void> {
    co_await sleepFor(delay);
    // Checked after the sleep, so a timer cancelled while waiting does not run its action.
    if (isTaskCancelled()) co_return;
    if (auto self = weak.lock()) then(*self);
  };
  return launch(main_, body);
}

void DictationHUDController::trackProcessing(const AppState::Phase& phase, double t) {
  if (phase.kind() != AppState::Phase::Kind::processing) {
    // Leaving the processing phase forgets the start time, so the next dictation gets its full
    // delay again.
    processingStartedAt_.reset();
    if (loaderTask_) loaderTask_->cancel();
    loaderTask_.reset();
    return;
  }
  // Later refreshes within the same phase keep the first start time; resetting it would put off
  // the loader with every change.
  if (processingStartedAt_) return;
  processingStartedAt_ = t;
  if (loaderTask_) loaderTask_->cancel();
  loaderTask_ = startTimer(seconds(kLoaderDelay), [](DictationHUDController& self) { self.refresh(); });
}

void DictationHUDController::apply(const HUDVisualState& state) {
  const HUDVisualState current = model_.state.get();
  // An unchanged state leaves the message timer and the fades alone, so repeated refreshes do not
  // prolong a message.
  if (state == current) return;
  const double t = now();
  // A loader shown at 10.0 and due to change at 10.1 has been up for 0.1 seconds, so the change
  // waits another 0.3. The new state is not stored: the refresh after the wait derives whatever
  // holds by then. A change from one loader to another waits as well.
  if (current.isLoader() && loaderShownAt_ && t - *loaderShownAt_ < kLoaderDwell) {
    scheduleDwell(*loaderShownAt_ + kLoaderDwell - t);
    return;
  }
  if (state.isLoader()) {
    // Going from one loader to another keeps the first time, so the minimum is counted from when a
    // loader first appeared.
    if (!current.isLoader()) loaderShownAt_ = t;
  } else {
    loaderShownAt_.reset();
  }
  // This change got through, so a refresh still waiting for the old loader is no longer needed.
  if (dwellTask_) dwellTask_->cancel();
  dwellTask_.reset();
  // Each new recording starts with an empty waveform, while the switch to hands-free within a
  // recording keeps it.
  if (state.kind() == HUDVisualState::Kind::listening && current.kind() != HUDVisualState::Kind::listening) {
    model_.waveform().reset();
  }
  // Stored before hiding, because the end of the fade-out reads it to decide whether to remove the
  // panel.
  model_.state = state;
  updateMessageTimer(state);
  if (state.kind() == HUDVisualState::Kind::hidden) {
    hide(false);
  } else {
    show();
  }
}

void DictationHUDController::scheduleDwell(double delaySeconds) {
  if (dwellTask_) dwellTask_->cancel();
  dwellTask_ = startTimer(seconds(std::max(delaySeconds, 0.0)), [](DictationHUDController& self) {
    // Forgets the loader's time first; otherwise a timer firing a trifle early could have apply()
    // hold the change back again.
    self.loaderShownAt_.reset();
    self.refresh();
  });
}

void DictationHUDController::updateMessageTimer(const HUDVisualState& state) {
  // Every applied state ends the previous countdown, so a new message gets its full two seconds.
  if (messageTask_) messageTask_->cancel();
  messageTask_.reset();
  if (state.kind() != HUDVisualState::Kind::message) return;
  messageTask_ = startTimer(kMessageDuration, [](DictationHUDController& self) {
    // A dismissed message leaves this timer running, and by then the state may already be hidden.
    if (self.model_.state->kind() != HUDVisualState::Kind::message) return;
    // Only the panel's own state changes; the notice or error phase in the application state stays
    // as it is.
    self.model_.state = HUDVisualState::hidden();
    self.hide(false);
  });
}

// --- Presentation --------------------------------------------------------------------------

void DictationHUDController::show() {
  // Withdraws a hide that is waiting for the mouse button, which would otherwise remove the panel
  // just shown.
  hideIsPending_ = false;
  pendingHideTimer_.invalidate();
  // Makes the completion of a fade-out still under way ignore itself.
  ++fadeGeneration_;
  makePanelIfNeeded();
  // Read before the panel is ordered to the front, which would make it visible.
  const bool wasVisible = panel_->isVisible();
  placePanel();
  panel_->orderFrontRegardless();
  // A visible panel may be halfway through a fade-out, so it is set to full opacity at once
  // instead of fading in from 0 again.
  if (wasVisible || model_.reduceMotion.get()) {
    panel_->setAlpha(1);
    return;
  }
  panel_->setAlpha(0);
  panel_->animateAlpha(1, kFadeIn, HUDFadeCurve::easeOut, [] {});
}

void DictationHUDController::hide(bool immediately) {
  // Also covers a panel that was never built; a waiting hide has nothing left to do.
  if (!panel_ || !panel_->isVisible()) {
    hideIsPending_ = false;
    return;
  }
  // A fading hide never takes the panel away under a pressed button (the user may be about to
  // click it); termination does not wait.
  if (!immediately && windowSystem_.isAnyMouseButtonPressed()) {
    // Further hides during the same press join the poll already running instead of starting a
    // second one.
    if (!hideIsPending_) {
      hideIsPending_ = true;
      pendingHideTimer_ = main_.postAfter(kPendingHidePoll, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->recheckPendingHide();
      });
    }
    return;
  }
  hideIsPending_ = false;
  pendingHideTimer_.invalidate();
  // The completion below compares this number with the current one; a later show or hide raises it
  // and so takes over.
  const std::uint64_t generation = ++fadeGeneration_;
  if (immediately || model_.reduceMotion.get()) {
    panel_->setAlpha(0);
    panel_->orderOut();
    return;
  }
  panel_->animateAlpha(0, kFadeOut, HUDFadeCurve::easeIn, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self || !self->panel_ || generation != self->fadeGeneration_) return;
    // The panel is removed only if the state is still hidden when the fade ends; otherwise it goes
    // back to full opacity.
    if (self->model_.state->kind() == HUDVisualState::Kind::hidden) {
      self->panel_->orderOut();
    } else {
      self->panel_->setAlpha(1);
    }
  });
}

void DictationHUDController::recheckPendingHide() {
  // The flag has been cleared if the panel was shown again or hidden by another call in the
  // meantime.
  if (!hideIsPending_) return;
  if (windowSystem_.isAnyMouseButtonPressed()) {
    // Polled on a short timer rather than re-queued at once, which would spin the main thread.
    pendingHideTimer_ = main_.postAfter(kPendingHidePoll, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->recheckPendingHide();
    });
    return;
  }
  hideIsPending_ = false;
  // Goes through hide() again, which repeats the visibility and button tests before fading.
  hide(false);
}

void DictationHUDController::makePanelIfNeeded() {
  // Built on the first show and then reused, with its actions bound once.
  if (panel_) return;
  std::weak_ptr<DictationHUDController> weak = weak_from_this();
  HUDActions actions;
  actions.onCancel = [weak] {
    // The flag tells the two buttons apart: true for cancel, false for confirm.
    if (auto self = weak.lock(); self && self->requestSessionEnd_) self->requestSessionEnd_(true);
  };
  actions.onConfirm = [weak] {
    if (auto self = weak.lock(); self && self->requestSessionEnd_) self->requestSessionEnd_(false);
  };
  // Dismissing closes the panel only; no session end is requested.
  actions.onDismiss = [weak] {
    if (auto self = weak.lock()) {
      self->model_.state = HUDVisualState::hidden();
      self->hide(false);
    }
  };
  panel_ = windowSystem_.makePanel(model_, std::move(actions));
}

// Tries the main screen, then the one under the mouse pointer, then the first in the list. With no
// screens at all the answer is empty.
std::optional<HUDScreen> DictationHUDController::targetScreen() const {
  if (auto main = windowSystem_.mainScreen()) return main;
  const auto screens = windowSystem_.screens();
  const auto [x, y] = windowSystem_.mouseLocation();
  for (const HUDScreen& screen : screens) {
    if (screen.frame.contains(x, y)) return screen;
  }
  if (!screens.empty()) return screens.front();
  return std::nullopt;
}

void DictationHUDController::placePanel() {
  // Without a screen the panel keeps its previous frame. Callers make sure beforehand that the
  // panel exists.
  if (auto screen = targetScreen()) {
    panel_->setFrame(hudPanelFrame(screen->visibleFrame, kPanelWidth, kPanelHeight, kPanelMargin));
  }
}

}  // namespace murmly
