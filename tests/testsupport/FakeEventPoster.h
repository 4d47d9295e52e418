#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "insertion/EventPosting.h"
#include "support/Clock.h"

namespace murmly::testing {

// One event as a FakeEventPoster received it, with the clock's time.
struct PostedEvent {
  enum class Kind { keyDown, keyUp, flagsChanged, unicodeDown, unicodeUp };
  Kind kind;
  VirtualKeyCode key = 0;
  EventFlags flags = 0;
  std::u16string units;
  TimePoint at{};
};

// Records every event it is asked to post, stamped with `clock`; the test sets the modifier
// flags held and which kinds of event cannot be created. Thread-safe.
class FakeEventPoster final : public EventPosting {
 public:
  explicit FakeEventPoster(const Clock& clock) : clock_(clock) {}

  void holdModifiers(EventFlags flags) {
    std::lock_guard lock(mutex_);
    held_ = flags;
  }
  // Events of these kinds "cannot be created": not recorded, the post answers false.
  void failKinds(std::set<PostedEvent::Kind> kinds) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(kinds);
  }
  std::vector<PostedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool postKeyDown(VirtualKeyCode key, EventFlags flags) override { return record({PostedEvent::Kind::keyDown, key, flags, {}}); }
  bool postKeyUp(VirtualKeyCode key, EventFlags flags) override { return record({PostedEvent::Kind::keyUp, key, flags, {}}); }
  bool postFlagsChanged(EventFlags flags) override { return record({PostedEvent::Kind::flagsChanged, 0, flags, {}}); }
  bool postUnicodeString(const std::u16string& units, bool keyDown) override {
    return record({keyDown ? PostedEvent::Kind::unicodeDown : PostedEvent::Kind::unicodeUp, kVirtualKeyUnicode, 0, units});
  }
  EventFlags heldModifierFlags() override {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  bool record(PostedEvent event) {
    std::lock_guard lock(mutex_);
    if (failing_.count(event.kind) != 0) return false;
    event.at = clock_.now();
    events_.push_back(std::move(event));
    return true;
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  EventFlags held_ = 0;
  std::set<PostedEvent::Kind> failing_;
  std::vector<PostedEvent> events_;
};

}  // namespace murmly::testing
