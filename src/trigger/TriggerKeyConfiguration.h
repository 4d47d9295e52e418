#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murmly {

class UserDefaults;

// The user-defaults keys of the trigger; TriggerKeyConfiguration is their only reader and writer.
inline constexpr std::string_view kTriggerKindKey = "triggerKey.kind";
inline constexpr std::string_view kTriggerKeyCodeKey = "triggerKey.keyCode";
inline constexpr std::string_view kTriggerModifiersKey = "triggerKey.modifiers";
inline constexpr std::string_view kTriggerEnterLockEnabledKey = "triggerKey.enterLockEnabled";

// The trigger key: a modifier key used alone (seen through flags-changed events), or an
// ordinary key together with a set of modifier flags (the full 64-bit flag word is stored and
// compared; matching an event looks only at Shift, Control, Option and Command).
class TriggerBinding {
 public:
  enum class Kind { modifierKey, plainKey };

  static TriggerBinding modifierKey(std::uint16_t keyCode) { return {Kind::modifierKey, keyCode, 0}; }
  static TriggerBinding plainKey(std::uint16_t keyCode, std::uint64_t modifiers) {
    return {Kind::plainKey, keyCode, modifiers};
  }

  Kind kind() const { return kind_; }
  std::uint16_t keyCode() const { return keyCode_; }
  // The modifier word of a plain-key binding; 0 for a modifier key.
  std::uint64_t modifiers() const { return modifiers_; }

  bool operator==(const TriggerBinding&) const = default;

  // "Right Command", "Right Option" or "Fn" for those three modifier keys; "Key " and the key
  // code in decimal for every other binding (modifiers are not shown).
  std::string displayName() const;

 private:
  TriggerBinding(Kind kind, std::uint16_t keyCode, std::uint64_t modifiers)
      : kind_(kind), keyCode_(keyCode), modifiers_(modifiers) {}

  Kind kind_;
  std::uint16_t keyCode_;
  std::uint64_t modifiers_;
};

// The gesture recogniser's time constants, in seconds. Never stored: every loaded configuration
// carries these defaults.
struct TriggerTiming {
  double holdMinimum = 0.25;       // a shorter press is a tap; also the hold time-out
  double doubleTapWindow = 0.3;    // a second press this soon after a tap's release locks hands-free
  double interruptWindow = 1.0;    // another key this soon after the press cancels the recording
  double sessionCooldown = 0.2;    // trigger presses are ignored this long after a session ends
  double watchdogInterval = 1.0;   // period of the event tap's watchdog

  bool operator==(const TriggerTiming&) const = default;
};

// Which key starts a dictation, how presses of it are timed, and whether Return or keypad Enter
// locks a held recording into hands-free mode. A plain value.
struct TriggerKeyConfiguration {
  TriggerBinding binding = TriggerBinding::modifierKey(63);
  TriggerTiming timing;
  bool enterLockEnabled = false;

  bool operator==(const TriggerKeyConfiguration&) const = default;

  // Fn, the default timing, Enter lock off.
  static const TriggerKeyConfiguration& defaultConfiguration();

  // Reads the four keys; never fails and writes nothing. Unusable stored values fall back to the
  // default binding. A plain key that is a modifier key, Escape, Return or keypad Enter is
  // refused (with a log line): it could never be seen as a key press, or it would collide with
  // cancel and the Enter lock.
  static TriggerKeyConfiguration load(const UserDefaults& defaults);

  // Writes kind, key code, the modifier word (removed for a modifier binding) and the Enter-lock
  // switch. The timing is not written.
  void save(UserDefaults& defaults) const;
};

}  // namespace murmly
