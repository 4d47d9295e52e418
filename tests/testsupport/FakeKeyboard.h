#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/keyboard/KeyCodes.h"
#include "platform/keyboard/SystemKeyboard.h"
#include "support/ManualExecutor.h"
#include "trigger/TapThread.h"

namespace murmly::testing {

// A keyboard whose events, tap failures and physical state the test scripts. Events are
// delivered with deliver() on the calling thread, which stands in for the tap thread.
// Thread-safe, so a tap thread of its own may call it too.
class FakeKeyboard final : public SystemKeyboard {
 public:
  class Tap;

  // --- Script ---
  bool trusted = true;
  bool failCreation = false;
  bool failAttach = false;
  // setEnabled(true) has no effect (re-enabling a disabled tap fails).
  bool enableFails = false;
  std::set<std::uint16_t> keysDown;
  std::uint64_t flagsDown = 0;

  // --- Observations ---
  int tapsCreated() const {
    std::lock_guard lock(mutex_);
    return tapsCreated_;
  }
  bool hasLiveTap() const {
    std::lock_guard lock(mutex_);
    return live_ != nullptr;
  }
  bool tapEnabled() const {
    std::lock_guard lock(mutex_);
    return live_ != nullptr && live_->enabled_;
  }

  // Hands the event to the live tap's handler when the tap is attached and enabled, and answers
  // the handler's verdict; none when no tap would see the event.
  std::optional<TapAnswer> deliver(const KeyboardEvent& event) {
    Tap* tap = nullptr;
    {
      std::lock_guard lock(mutex_);
      const bool notice = event.type == KeyboardEvent::Type::tapDisabledByTimeout ||
                          event.type == KeyboardEvent::Type::tapDisabledByUserInput;
      if (live_ == nullptr || !live_->attached_ || !live_->valid_ || (!live_->enabled_ && !notice)) return std::nullopt;
      tap = live_;
    }
    return tap->handler_(event);
  }
  std::optional<TapAnswer> keyDown(std::uint16_t code, std::uint64_t flags = 0, bool repeat = false) {
    return deliver({KeyboardEvent::Type::keyDown, code, repeat, flags, 0});
  }
  std::optional<TapAnswer> keyUp(std::uint16_t code, std::uint64_t flags = 0) {
    return deliver({KeyboardEvent::Type::keyUp, code, false, flags, 0});
  }
  std::optional<TapAnswer> flagsChanged(std::uint16_t code, std::uint64_t flags) {
    return deliver({KeyboardEvent::Type::flagsChanged, code, false, flags, 0});
  }
  // The system switches the tap off and tells it so.
  void disableOutOfBand(KeyboardEvent::Type notice) {
    {
      std::lock_guard lock(mutex_);
      if (live_ != nullptr) live_->enabled_ = false;
    }
    deliver({notice, 0, false, 0, 0});
  }
  // The tap is switched off silently (the watchdog must notice).
  void disableSilently() {
    std::lock_guard lock(mutex_);
    if (live_ != nullptr) live_->enabled_ = false;
  }
  // The connection behind the tap dies.
  void breakConnection() {
    std::lock_guard lock(mutex_);
    if (live_ != nullptr) live_->valid_ = false;
  }

  // --- SystemKeyboard ---
  std::unique_ptr<KeyboardEventTap> createTap(KeyboardEventHandler handler) override {
    std::lock_guard lock(mutex_);
    if (failCreation) return nullptr;
    ++tapsCreated_;
    auto tap = std::unique_ptr<Tap>(new Tap(*this, std::move(handler)));
    live_ = tap.get();
    return tap;
  }
  bool isKeyDown(std::uint16_t keyCode) override {
    std::lock_guard lock(mutex_);
    return keysDown.contains(keyCode);
  }
  std::uint64_t modifierFlags() override {
    std::lock_guard lock(mutex_);
    return flagsDown;
  }
  bool canWatchKeyboard() override {
    std::lock_guard lock(mutex_);
    return trusted;
  }

  class Tap final : public KeyboardEventTap {
   public:
    ~Tap() override {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.live_ == this) owner_.live_ = nullptr;
    }
    bool attach(RunLoop&) override {
      std::lock_guard lock(owner_.mutex_);
      attached_ = !owner_.failAttach;
      return attached_;
    }
    void setEnabled(bool enabled) override {
      std::lock_guard lock(owner_.mutex_);
      if (enabled && owner_.enableFails) return;
      enabled_ = enabled;
    }
    bool isEnabled() const override {
      std::lock_guard lock(owner_.mutex_);
      return enabled_;
    }
    bool isValid() const override {
      std::lock_guard lock(owner_.mutex_);
      return valid_;
    }
    void invalidate() override {
      std::lock_guard lock(owner_.mutex_);
      valid_ = false;
    }

   private:
    friend class FakeKeyboard;
    Tap(FakeKeyboard& owner, KeyboardEventHandler handler) : owner_(owner), handler_(std::move(handler)) {}
    FakeKeyboard& owner_;
    KeyboardEventHandler handler_;
    bool attached_ = false;
    bool enabled_ = false;
    bool valid_ = true;
  };

 private:
  mutable std::mutex mutex_;
  Tap* live_ = nullptr;
  int tapsCreated_ = 0;
};

// A tap "thread" that is a loop on virtual time the test drives itself.
class ManualTapThread final : public TapThread {
 public:
  explicit ManualTapThread(ManualExecutor& loop) : loop_(loop) {}
  RunLoop& runLoop() override { return loop_; }
  bool runAndWait(Job job, std::optional<Duration>) override {
    loop_.post(std::move(job));
    loop_.runUntilIdle();
    return true;
  }

 private:
  ManualExecutor& loop_;
};

}  // namespace murmly::testing
