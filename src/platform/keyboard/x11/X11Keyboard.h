#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/keyboard/SystemKeyboard.h"

namespace murmly {

struct X11KeyboardOptions {
  // The X display to connect to; empty means $DISPLAY.
  std::string displayName;
  // The input device whose events are the program's own. XTestFakeKeyEvent types through the
  // core keyboard's XTEST device, so every event from it carries the synthetic-event marker.
  std::string ownEventsDevice = "Virtual core XTEST keyboard";
};

// The keyboard of an X11 session.
//
// Events come from XInput2 raw key events on the root window, which every key press reaches
// whatever window has the focus; key codes and modifier flags are translated into the stored
// codes (Right Alt is Right Option, Right Super is Right Command, Fn where the keymap has one).
// X11 gives no client a way to withhold an event from the others: every event reaches the
// focused application whatever the handler answers, and the tap's callers must not rely on a
// swallow having happened. The physical state comes from XQueryKeymap and the XKB state. The
// program "may watch the keyboard" when the X server answers and offers XInput 2.
//
// Each tap has its own connection, read on the thread whose run loop it is attached to; the
// state queries share one more connection under a lock; canWatchKeyboard() opens a short-lived
// one. A connection that breaks turns its tap invalid instead of ending the process.
class X11Keyboard final : public SystemKeyboard {
 public:
  explicit X11Keyboard(X11KeyboardOptions options = {});
  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  std::unique_ptr<KeyboardEventTap> createTap(KeyboardEventHandler handler) override;
  bool isKeyDown(std::uint16_t keyCode) override;
  std::uint64_t modifierFlags() override;
  bool canWatchKeyboard() override;

 private:
  struct QueryConnection;
  // The 256-bit key map of the core keyboard, or false when the server cannot be asked.
  bool queryKeymap(char (&keys)[32], unsigned* lockedModifiers);

  const X11KeyboardOptions options_;
  std::mutex mutex_;
  std::unique_ptr<QueryConnection> query_;
};

}  // namespace murmly
