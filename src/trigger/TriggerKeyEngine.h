#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard/SecureInputSource.h"
#include "platform/keyboard/SystemKeyboard.h"
#include "support/Executor.h"
#include "trigger/AccessibilityPermissionMonitor.h"
#include "trigger/EventTapController.h"
#include "trigger/SecureInputMonitor.h"
#include "trigger/TriggerKeyConfiguration.h"
#include "trigger/TriggerKeyMonitoring.h"

namespace murmly {

// The face of the trigger-key machinery: owns the event tap controller and the two monitors,
// wires them together and turns what they report into seven main-thread callbacks.
//
// Main thread only. Create it with create(): the closures it installs hold it weakly.
class TriggerKeyEngine final : public TriggerKeyMonitoring, public std::enable_shared_from_this<TriggerKeyEngine> {
 public:
  struct Services {
    Executor& mainExecutor;
    SystemKeyboard& keyboard;
    const SecureInputSource& secureInput;
    TapThreadFactory makeTapThread = makeTriggerTapThread;
  };

  // Monitors left out are built over the keyboard and the secure-input source. Starts nothing.
  // The services must outlive the engine.
  static std::shared_ptr<TriggerKeyEngine> create(TriggerKeyConfiguration configuration, Services services,
                                                  std::unique_ptr<AccessibilityPermissionMonitor> permissionMonitor = {},
                                                  std::unique_ptr<SecureInputMonitor> secureInputMonitor = {});
  ~TriggerKeyEngine() override;
  TriggerKeyEngine(const TriggerKeyEngine&) = delete;
  TriggerKeyEngine& operator=(const TriggerKeyEngine&) = delete;

  std::function<void(bool active, const std::optional<std::string>& holder)> onSecureInputChange;
  std::function<void(bool trusted)> onAccessibilityChange;

  // Idempotent. Starts the tap thread, then the secure-input monitor, then the Accessibility
  // monitor; both report their first reading before start() returns.
  void start() override;
  // Stops the monitors and the tap when started; the callbacks stay set.
  void stop() override;
  // Applies a new configuration: an equal one changes nothing; otherwise the tap is replaced by
  // one built from it (restarted when running). A dictation that the old tap's session was
  // recording is cancelled, and the new tap learns whether a dictation is being processed.
  void update(const TriggerKeyConfiguration& configuration);

  const TriggerKeyConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<EventTapController>& tapController() const { return tapController_; }
  bool isStarted() const { return isStarted_; }
  // Whether the program may watch the keyboard now, asked of the keyboard itself (the
  // Accessibility monitor polls the same question).
  bool isAccessibilityTrusted() const { return services_.keyboard.canWatchKeyboard(); }

 private:
  TriggerKeyEngine(TriggerKeyConfiguration configuration, Services services,
                   std::unique_ptr<AccessibilityPermissionMonitor> permissionMonitor,
                   std::unique_ptr<SecureInputMonitor> secureInputMonitor);

  std::shared_ptr<EventTapController> makeController() const;
  void handleAccessibilityChange(bool trusted);

  Services services_;
  TriggerKeyConfiguration configuration_;
  std::shared_ptr<EventTapController> tapController_;
  std::unique_ptr<AccessibilityPermissionMonitor> permissionMonitor_;
  std::unique_ptr<SecureInputMonitor> secureInputMonitor_;
  bool isStarted_ = false;
};

}  // namespace murmly
