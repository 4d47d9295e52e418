#pragma once

#include <memory>

#include "insertion/EventPosting.h"

namespace murmly {

class X11KeyInjector;

// Synthetic key events on X11 through XTest. The neutral key codes map to the keys of the same
// symbol; Command and Control both become Control (the paste modifier here), Option becomes Alt,
// Shift stays Shift, Fn has no X11 counterpart and is ignored. A flags-changed event presses and
// releases modifier keys until exactly its flags are held. A Unicode key-down types its whole
// string (each character a press and release; a line feed as Return); the key-up has nothing
// left to do. Our trigger-key tap knows these events as ours: X reports them from its XTEST
// device. Without a display every post answers false. Any thread.
class SystemEventPoster final : public EventPosting {
 public:
  // `injector` may be shared between instances; null: no display.
  explicit SystemEventPoster(std::shared_ptr<X11KeyInjector> injector);

  bool postKeyDown(VirtualKeyCode key, EventFlags flags) override;
  bool postKeyUp(VirtualKeyCode key, EventFlags flags) override;
  bool postFlagsChanged(EventFlags flags) override;
  bool postUnicodeString(const std::u16string& units, bool keyDown) override;
  EventFlags heldModifierFlags() override;

 private:
  std::shared_ptr<X11KeyInjector> injector_;
};

}  // namespace murmly
