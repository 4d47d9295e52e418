// The X11 keyboard backend on a real X server (run-with-desktop.sh starts one for this binary):
// keys typed with XTest reach the tap through XInput2 raw events and drive the real trigger
// engine on its own tap thread to start, lock, stop and cancel; our own events are told apart by
// their source device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard/SecureInputSource.h"
#include "platform/keyboard/x11/X11Keyboard.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "support/RunLoop.h"
#include "support/SerialQueue.h"
#include "trigger/TriggerKeyEngine.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace murmly {
namespace {

// X11 key codes (Linux codes plus 8).
constexpr unsigned kRightAlt = 108;
constexpr unsigned kReturn = 36;
constexpr unsigned kA = 38;
constexpr unsigned kEscape = 9;

// The name of the extra master device whose XTEST keyboard stands for "our own" events in the
// test that checks the marker; the engine's tests type through the core XTEST keyboard, which
// the backend then treats as an ordinary keyboard.
constexpr const char* kOwnMaster = "murmlyown";
const std::string kOwnDevice = std::string(kOwnMaster) + " XTEST keyboard";

// Types through XTest on a connection of its own.
class Typist {
 public:
  Typist() : display_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    if (ownDevice_ != nullptr) XCloseDevice(display_, ownDevice_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }

  // The core XTEST keyboard; `delayMs` is waited by the server before the event takes effect.
  void key(unsigned code, bool press, unsigned long delayMs = 0) {
    XTestFakeKeyEvent(display_, code, press ? True : False, delayMs);
    XSync(display_, False);
  }
  void tap(unsigned code) {
    key(code, true);
    key(code, false);
  }

  // Adds the master device whose XTEST keyboard is "ours" in the marker test; answers whether
  // its keyboard could be opened for typing.
  bool addOwnMaster() {
    XIAddMasterInfo add{XIAddMaster, const_cast<char*>(kOwnMaster), True, True};
    XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(display_, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    int id = -1;
    for (int i = 0; i < count; ++i) {
      if (kOwnDevice == devices[i].name) id = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    if (id >= 0) ownDevice_ = XOpenDevice(display_, static_cast<XID>(id));
    return ownDevice_ != nullptr;
  }
  void ownKey(unsigned code, bool press) {
    XTestFakeDeviceKeyEvent(display_, ownDevice_, code, press ? True : False, nullptr, 0, 0);
    XSync(display_, False);
  }

 private:
  Display* display_;
  XDevice* ownDevice_ = nullptr;
};

// Runs `executor`'s work until `done` answers true, checking at least every 20 ms, for at most
// five seconds; answers whether it got there.
bool eventually(ManualExecutor& executor, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (executor.runUntil(done, std::chrono::milliseconds(20))) return true;
  }
  return done();
}

class X11KeyboardDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/testsupport/run-with-desktop.sh";
    ASSERT_TRUE(typist_.connected());
  }

  X11KeyboardOptions options() const {
    X11KeyboardOptions o;
    o.ownEventsDevice = kOwnDevice;
    return o;
  }

  // Waits (in real time, bounded) until the engine has reported `count` calls.
  bool waitForCalls(std::size_t count) {
    return eventually(main_, [&] { return calls_.size() >= count; });
  }

  Typist typist_;
  ManualExecutor main_{"main"};
  NoSecureInput secureInput_;
  std::vector<std::string> calls_;
};

TEST_F(X11KeyboardDesktopTest, TypedKeysDriveTheEngineToStartLockStopAndCancel) {
  X11Keyboard keyboard(options());
  ASSERT_TRUE(keyboard.canWatchKeyboard());
  TriggerKeyConfiguration configuration;
  configuration.binding = TriggerBinding::modifierKey(61);  // Right Option: Right Alt here
  configuration.enterLockEnabled = true;
  // Generous windows so the steps below never depend on how fast this machine is; the hold
  // minimum short so a server-side delay of a fifth of a second is a hold.
  configuration.timing.holdMinimum = 0.05;
  configuration.timing.doubleTapWindow = 3.0;
  configuration.timing.interruptWindow = 30.0;
  configuration.timing.sessionCooldown = 0.0;
  auto engine = TriggerKeyEngine::create(configuration, {main_, keyboard, secureInput_});
  engine->onTriggerDown = [&] { calls_.emplace_back("down"); };
  engine->onTriggerUp = [&] { calls_.emplace_back("up"); };
  engine->onDoubleTap = [&] { calls_.emplace_back("lock"); };
  engine->onCancel = [&] { calls_.emplace_back("cancel"); };
  engine->onError = [&](const MurmlyError& e) { calls_.push_back("error " + e.logDescription()); };
  ScopedLogCapture logs;
  engine->start();
  ASSERT_TRUE(eventually(main_, [&] { return logs.contains(LogLevel::info, "Event tap created and enabled"); }));

  // Hold: released a fifth of a second later (the server waits, not the test).
  typist_.key(kRightAlt, true);
  typist_.key(kRightAlt, false, 200);
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(calls_, (std::vector<std::string>{"down", "up"}));

  // Double tap locks, the next press stops.
  calls_.clear();
  typist_.tap(kRightAlt);
  typist_.tap(kRightAlt);
  ASSERT_TRUE(waitForCalls(2));
  typist_.tap(kRightAlt);
  ASSERT_TRUE(waitForCalls(3));
  EXPECT_EQ(calls_, (std::vector<std::string>{"down", "lock", "up"}));

  // Return while the trigger is held locks (the physical state says it is held).
  calls_.clear();
  typist_.key(kRightAlt, true);
  typist_.tap(kReturn);
  ASSERT_TRUE(waitForCalls(2));
  typist_.key(kRightAlt, false);
  typist_.tap(kRightAlt);
  ASSERT_TRUE(waitForCalls(3));
  EXPECT_EQ(calls_, (std::vector<std::string>{"down", "lock", "up"}));

  // Another key during the press cancels; so does Escape.
  calls_.clear();
  typist_.key(kRightAlt, true);
  typist_.tap(kA);
  typist_.key(kRightAlt, false);
  ASSERT_TRUE(waitForCalls(2));
  typist_.key(kRightAlt, true);
  typist_.tap(kEscape);
  typist_.key(kRightAlt, false);
  ASSERT_TRUE(waitForCalls(4));
  EXPECT_EQ(calls_, (std::vector<std::string>{"down", "cancel", "down", "cancel"}));

  engine->stop();
}

TEST_F(X11KeyboardDesktopTest, OurOwnEventsAreMarkedByTheirSourceDevice) {
  ASSERT_TRUE(typist_.addOwnMaster());
  struct Seen {
    std::mutex mutex;
    std::vector<KeyboardEvent> events;
  } seen;
  const auto collect = [&seen](const KeyboardEvent& event) {
    std::lock_guard lock(seen.mutex);
    seen.events.push_back(event);
    return TapAnswer::pass;
  };
  const auto eventsSeen = [&seen] {
    std::lock_guard lock(seen.mutex);
    return seen.events;
  };

  for (const bool defaults : {false, true}) {
    SCOPED_TRACE(defaults ? "production device" : "test master device");
    X11Keyboard keyboard(defaults ? X11KeyboardOptions{} : options());
    SerialQueue thread("keyboard-test", QueuePriority::userInitiated);
    std::unique_ptr<KeyboardEventTap> tap;
    thread.runLoop().postAndWait([&] {
      tap = keyboard.createTap(collect);
      ASSERT_NE(tap, nullptr);
      ASSERT_TRUE(tap->attach(thread.runLoop()));
      tap->setEnabled(true);
    });
    {
      std::lock_guard lock(seen.mutex);
      seen.events.clear();
    }
    typist_.tap(kEscape);                  // core XTEST keyboard
    if (!defaults) {
      typist_.ownKey(kEscape, true);       // the test master's XTEST keyboard
      typist_.ownKey(kEscape, false);
    }
    const std::size_t expected = defaults ? 2 : 4;
    ManualExecutor waiter;
    eventually(waiter, [&] { return eventsSeen().size() >= expected; });
    thread.runLoop().postAndWait([&] { tap.reset(); });

    const auto events = eventsSeen();
    ASSERT_EQ(events.size(), expected);
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].keyCode, 53);
      EXPECT_EQ(events[i].type, i % 2 == 0 ? KeyboardEvent::Type::keyDown : KeyboardEvent::Type::keyUp);
      // With the production setting the core XTEST keyboard is ours; in the test setting only
      // the extra master's is.
      const bool ours = defaults || i >= 2;
      EXPECT_EQ(events[i].sourceUserData, ours ? kSyntheticEventMarker : 0u);
    }
  }
}

}  // namespace
}  // namespace murmly
