#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murmly {

class X11Connection;

// Synthetic key events through XTest, on a connection of our own. The X server reports them as
// coming from its XTEST device, which is how our trigger-key tap tells them from the user's keys.
// Any thread: calls are serialised on the connection.
class X11KeyInjector {
 public:
  using Keysym = std::uint32_t;  // X keysym values ("v" is 0x76, Control_L 0xffe3, U+2713 0x1002713)

  enum class Modifier : std::uint8_t { shift = 1, control = 2, alt = 4 };

  // How long the spare key codes keep the characters they were given after the last typed text:
  // the receiving application may look the key code up well after the event was sent.
  static constexpr std::chrono::milliseconds kSpareKeyRestoreDelay{500};

  // None without a display or without the XTEST extension.
  static std::shared_ptr<X11KeyInjector> open();
  ~X11KeyInjector();
  X11KeyInjector(const X11KeyInjector&) = delete;
  X11KeyInjector& operator=(const X11KeyInjector&) = delete;

  // Presses or releases the key that produces `keysym` without modifiers; false when no key does.
  bool key(Keysym keysym, bool down);
  // Makes exactly `modifiers` (a mask of Modifier bits) held: presses the missing ones, releases
  // every key down for the others (the user's physical ones included, as the server sees them).
  bool setModifiers(std::uint8_t modifiers);
  // The modifiers held right now, by the server's keyboard state.
  std::uint8_t heldModifiers();
  // Types each code point as a press and release: keys that produce it unshifted are used as they
  // are; other characters go on spare key codes (ones the keymap leaves empty), which get their
  // empty mapping back kSpareKeyRestoreDelay after the last use. False when a character could not
  // be typed.
  bool type(const std::u32string& codePoints);

 private:
  struct Keymap;
  X11KeyInjector(std::unique_ptr<X11Connection> connection);
  void restoreSparesWhenQuiet(std::stop_token stop);
  void restoreSpares();

  std::unique_ptr<X11Connection> connection_;
  std::mutex mutex_;
  std::condition_variable_any quiet_;
  std::vector<std::uint8_t> spareKeyCodes_;
  std::map<std::uint8_t, Keysym> sparesInUse_;   // key code -> keysym it carries now
  std::map<std::uint8_t, std::uint64_t> lastUse_;  // key code -> use stamp (least recent reused first)
  std::uint64_t useStamp_ = 0;
  std::chrono::steady_clock::time_point lastTyped_{};
  std::jthread restorer_;
};

}  // namespace murmly
