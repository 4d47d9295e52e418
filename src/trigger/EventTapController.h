#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/MurmlyError.h"
#include "platform/keyboard/SystemKeyboard.h"
#include "support/Executor.h"
#include "trigger/TapThread.h"
#include "trigger/TriggerGestureRecognizer.h"
#include "trigger/TriggerKeyConfiguration.h"

namespace murmly {

// Watches the keyboard of the whole session through an event tap on a thread of its own,
// recognises the trigger key, feeds the gesture recogniser, claims the key events it swallows,
// turns its time-outs into run-loop timers, keeps the tap alive with a watchdog, and hands the
// session commands and its errors to the main executor.
//
// Threads: start(), stop(), the requests and the two callbacks belong to the main thread. The
// tap thread owns the recogniser, the tap, the timers and the liveness fields; nothing else
// touches them after start(). There are no locks: requests cross as blocks posted to the tap
// thread's run loop, results come back as one main-executor block per batch. Blocks and timers
// hold the controller weakly; the tap itself holds it strongly, so the controller outlives its
// tap even when stop() gave up waiting (create it with create()).
class EventTapController : public std::enable_shared_from_this<EventTapController> {
 public:
  using Effect = TriggerGestureRecognizer::Effect;
  using SessionEffectsHandler = std::function<void(const std::vector<Effect>&)>;
  using ErrorHandler = std::function<void(const MurmlyError&)>;

  enum class TeardownReason { accessibilityRevoked, tapUnhealthy, recreating, stopping };

  struct Environment {
    Executor& mainExecutor;
    SystemKeyboard& keyboard;
    TapThreadFactory makeThread = makeTriggerTapThread;
    // How long stop() waits for the tap thread to tear the tap down.
    Duration stopTimeout = seconds(1.0);
  };

  // Built with the recogniser disabled, no thread and no tap. The keyboard and the main executor
  // must outlive the controller.
  static std::shared_ptr<EventTapController> create(TriggerKeyConfiguration configuration, Environment environment);
  ~EventTapController();
  EventTapController(const EventTapController&) = delete;
  EventTapController& operator=(const EventTapController&) = delete;

  // Called on the main executor: the session commands of one recogniser step, in order, and the
  // tap's errors. Set before start().
  SessionEffectsHandler onSessionEffects;
  ErrorHandler onError;

  const TriggerKeyConfiguration& configuration() const { return configuration_; }

  // Starts the tap thread and returns once its run loop serves blocks; creates no tap.
  void start();
  // Tears the tap down on its thread and ends the thread, waiting at most the stop time-out.
  // Answers true when that teardown cancelled a session in progress (its cancel command is
  // still delivered, but an owner that has already replaced this controller will drop it).
  bool stop();
  bool isRunning() const { return isRunning_; }

  // Requests, posted to the tap thread in order; dropped while the thread is not running.
  void setAccessibilityTrusted(bool trusted);
  void setSecureInputActive(bool active);
  // Also remembered here, so a controller that starts later, or a tap created again, starts
  // from the current value.
  void setPostSessionWorkInFlight(bool inFlight);
  void requestSessionEnd(bool cancel);
  // The application refused the trigger-down of the running session: end it without a command.
  void refuseSession();

  bool postSessionWorkInFlight() const { return postSessionWorkInFlight_; }

 private:
  EventTapController(TriggerKeyConfiguration configuration, Environment environment);

  void postToTap(std::function<void(EventTapController&)> request);

  // --- Tap thread ---
  void threadSetup(RunLoop& loop);
  double now() const;
  void createTap();
  bool teardown(TeardownReason reason);
  TapAnswer handleTapEvent(const KeyboardEvent& event);
  TapAnswer handleOtherKey(const KeyboardEvent& event, double at);
  TriggerGestureRecognizer::Result dispatch(const TriggerGestureRecognizer::Input& input);
  void apply(const std::vector<Effect>& effects);
  void deliver(std::vector<Effect> batch);
  void reportError(MurmlyError error);
  void timeoutFired(TriggerGestureRecognizer::TimeoutID id);
  void watchdogFired();
  void armRecognizer();
  bool triggerPhysicallyDown();

  const TriggerKeyConfiguration configuration_;
  Executor& main_;
  SystemKeyboard& keyboard_;
  const TapThreadFactory makeThread_;
  const Duration stopTimeout_;

  // Main thread.
  std::shared_ptr<TapThread> thread_;
  RunLoop* requestLoop_ = nullptr;  // present between start() and stop()
  bool isRunning_ = false;
  bool postSessionWorkInFlight_ = false;

  // Tap thread.
  RunLoop* loop_ = nullptr;
  TriggerGestureRecognizer recognizer_;
  std::unique_ptr<KeyboardEventTap> tap_;
  TimerHandle watchdogTimer_;
  std::map<TriggerGestureRecognizer::TimeoutID, TimerHandle> timeoutTimers_;
  double lastEventTime_ = 0;
  bool reportedLivenessFailure_ = false;
  bool tapPostSessionWorkInFlight_ = false;
};

// "accessibilityRevoked", "tapUnhealthy", "recreating", "stopping".
std::string toString(EventTapController::TeardownReason reason);

}  // namespace murmly
