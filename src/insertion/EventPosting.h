#pragma once

#include <cstdint>
#include <string>

namespace murmly {

// Modifier flags of a keyboard event, in the desktop-neutral bit layout insertion decides with.
// The production poster maps them to the desktop's modifiers; there the paste shortcut's
// "command" is the desktop's paste modifier (Control on Linux desktops).
using EventFlags = std::uint64_t;
inline constexpr EventFlags kShiftFlag = 0x20000;
inline constexpr EventFlags kControlFlag = 0x40000;
inline constexpr EventFlags kOptionFlag = 0x80000;
inline constexpr EventFlags kCommandFlag = 0x100000;
inline constexpr EventFlags kFunctionFlag = 0x800000;
// Every modifier above: one of them still held would change the meaning of a synthetic key.
inline constexpr EventFlags kHeldModifiersMask = 0x9E0000;

// A virtual key code in the same neutral layout (the production poster maps it to the desktop's
// key); 0 is the key that carries Unicode strings.
using VirtualKeyCode = std::uint16_t;
inline constexpr VirtualKeyCode kVirtualKeyV = 9;
inline constexpr VirtualKeyCode kVirtualKeyUnicode = 0;

// Posts synthetic keyboard events. Every event carries kSyntheticEventMarker and goes to the
// system's lowest event level, where the program's own trigger-key tap sees and ignores it.
// Production: SystemEventPoster. Each post answers whether the event went out: false when no
// event source or event could be made (the event is then skipped; the caller decides what that
// means).
class EventPosting {
 public:
  virtual ~EventPosting() = default;

  virtual bool postKeyDown(VirtualKeyCode key, EventFlags flags) = 0;
  virtual bool postKeyUp(VirtualKeyCode key, EventFlags flags) = 0;
  // A flags-changed event carrying exactly `flags`.
  virtual bool postFlagsChanged(EventFlags flags) = 0;
  // A key-down or key-up event for kVirtualKeyUnicode carrying `units` as its string; no flags.
  virtual bool postUnicodeString(const std::u16string& units, bool keyDown) = 0;

  // The modifier flags the user physically holds at this moment (the hardware state, not the
  // flags of any event).
  virtual EventFlags heldModifierFlags() = 0;
};

}  // namespace murmly
