#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace murmly {

class RunLoop;

// The value every keyboard event the program posts itself carries as its source's user data,
// by which the trigger tap lets those events pass untouched. Backends that cannot carry user
// data on an event (X11) set it on the events they recognise as ours by other means.
inline constexpr std::uint64_t kSyntheticEventMarker = 0x4D55524D4C590001ULL;  // "MURMLY", 1

// One keyboard event as the trigger tap sees it, in the key codes and flag bits of
// platform/keyboard/KeyCodes.h.
struct KeyboardEvent {
  enum class Type : std::uint32_t {
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    // Notices that the tap was switched off behind our back (the system's numbering).
    tapDisabledByTimeout = 0xFFFFFFFEU,
    tapDisabledByUserInput = 0xFFFFFFFFU,
  };

  Type type = Type::keyDown;
  std::uint16_t keyCode = 0;
  bool isAutorepeat = false;
  // The modifier flags in effect after the event.
  std::uint64_t flags = 0;
  // kSyntheticEventMarker for the program's own events.
  std::uint64_t sourceUserData = 0;

  bool operator==(const KeyboardEvent&) const = default;
};

// What the tap's handler answers for an event. A backend that cannot withhold events from other
// applications delivers every event anyway; callers must not rely on a swallow having happened.
enum class TapAnswer { pass, swallow };

// A system-wide keyboard event tap. Used only on the thread that created it.
class KeyboardEventTap {
 public:
  virtual ~KeyboardEventTap() = default;

  // Starts delivering events to the handler from `loop` (the creating thread's run loop).
  // False when the event source cannot be made.
  virtual bool attach(RunLoop& loop) = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  // False once the connection behind the tap is gone.
  virtual bool isValid() const = 0;
  // Stops delivery for good; the handler is not called afterwards.
  virtual void invalidate() = 0;
};

using KeyboardEventHandler = std::function<TapAnswer(const KeyboardEvent&)>;

// The keyboard of the login session: event taps and the physical key state.
class SystemKeyboard {
 public:
  virtual ~SystemKeyboard() = default;

  // A tap that calls `handler` on the creating thread for every key down, key up and
  // flags-changed event and for the tap-disabled notices; null when none can be created.
  // The handler is destroyed with the tap.
  virtual std::unique_ptr<KeyboardEventTap> createTap(KeyboardEventHandler handler) = 0;

  // Physical state: whether the key is down now, and the modifier flags held now (the device-
  // independent bits, so a held Left Command also reads as Command). Called on the tap thread.
  virtual bool isKeyDown(std::uint16_t keyCode) = 0;
  virtual std::uint64_t modifierFlags() = 0;

  // Whether the program may watch the keyboard at all (the trust a tap needs). Any thread.
  virtual bool canWatchKeyboard() = 0;
};

}  // namespace murmly
