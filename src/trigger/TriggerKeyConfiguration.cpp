/*
 * Loads and saves the trigger binding and the Enter-lock switch through the user-defaults store.
 * Loading starts from the default configuration and replaces the binding only when the stored kind
 * and key code pass their checks, so an early return still answers something usable. Saving writes
 * the kind words that loading recognises, "plain" and "modifier".
 */
#include "trigger/TriggerKeyConfiguration.h"

#include "platform/keyboard/KeyCodes.h"
#include "support/Logger.h"
#include "support/UserDefaults.h"

namespace murmly {

namespace {

const std::string kKind(kTriggerKindKey);
const std::string kKeyCode(kTriggerKeyCodeKey);
const std::string kModifiers(kTriggerModifiersKey);
const std::string kEnterLock(kTriggerEnterLockEnabledKey);

// A stored modifier key with another code is passed over without a log line, and the default
// binding stays.
bool isLoadableModifierKey(std::int64_t code) {
  return code == keycode::rightCommand || code == keycode::rightOption || code == keycode::function;
}

// Keys that cannot serve as a plain trigger: modifier keys report no key down or up, Escape
// cancels and Return or keypad Enter lock the recording.
bool isRefusedPlainKey(std::int64_t code) {
  // The cast cannot drop bits here: load() has already limited the code to 0 through 65535.
  return keycode::isModifierKey(static_cast<std::uint16_t>(code)) || code == keycode::escape ||
         code == keycode::returnKey || code == keycode::keypadEnter;
}

// The unsigned 64-bit word a stored number holds; the store keeps integers as signed 64-bit
// values, so a word with the top bit set reads back negative and converts back unchanged.
std::uint64_t modifierWord(const DefaultsValue& value) {
  if (const auto* i = value.integerValue()) return static_cast<std::uint64_t>(*i);
  if (const auto* d = value.doubleValue()) {
    // Converting a double outside the target's range is undefined, so the bound is 2 to the 64th,
    // exclusive. NaN fails both comparisons and ends as 0.
    if (*d >= 0 && *d < 18446744073709551616.0) return static_cast<std::uint64_t>(*d);
  }
  return 0;
}

}  // namespace

std::string TriggerBinding::displayName() const {
  if (kind_ == Kind::modifierKey) {
    switch (keyCode_) {
      case keycode::rightCommand: return "Right Command";
      case keycode::rightOption: return "Right Option";
      case keycode::function: return "Fn";
      default: break;
    }
  }
  return "Key " + std::to_string(keyCode_);
}

const TriggerKeyConfiguration& TriggerKeyConfiguration::defaultConfiguration() {
  static const TriggerKeyConfiguration configuration;
  return configuration;
}

TriggerKeyConfiguration TriggerKeyConfiguration::load(const UserDefaults& defaults) {
  TriggerKeyConfiguration configuration;
  // Read first, so that the early returns below keep the stored switch even when the binding is
  // unusable.
  configuration.enterLockEnabled = defaults.boolForKey(kEnterLock);

  const auto kind = defaults.stringForKey(kKind);
  if (!kind) return configuration;
  // Key code 0 passes the range check, so a missing entry has to be caught on its own.
  if (defaults.object(kKeyCode).isAbsent()) return configuration;
  const std::int64_t code = defaults.integerForKey(kKeyCode);
  // Must come before the narrowing: 65536 would otherwise wrap to key code 0.
  if (code < 0 || code > 65535) return configuration;
  const auto keyCode = static_cast<std::uint16_t>(code);

  if (*kind == "modifier") {
    if (isLoadableModifierKey(code)) configuration.binding = TriggerBinding::modifierKey(keyCode);
  } else if (*kind == "plain") {
    if (isRefusedPlainKey(code)) {
      appLogger("triggerkey")
          .notice("Stored trigger key %{public}d cannot serve as a plain key; using %{public}s", code,
                  configuration.binding.displayName());
      return configuration;
    }
    configuration.binding = TriggerBinding::plainKey(keyCode, modifierWord(defaults.object(kModifiers)));
  }
  return configuration;
}

void TriggerKeyConfiguration::save(UserDefaults& defaults) const {
  if (binding.kind() == TriggerBinding::Kind::plainKey) {
    defaults.set(kKind, "plain");
    defaults.set(kKeyCode, static_cast<std::int64_t>(binding.keyCode()));
    // A word with the top bit set is stored as a negative number; modifierWord() turns it back
    // into the same 64 bits.
    defaults.set(kModifiers, static_cast<std::int64_t>(binding.modifiers()));
  } else {
    defaults.set(kKind, "modifier");
    defaults.set(kKeyCode, static_cast<std::int64_t>(binding.keyCode()));
    // Clears the word that an earlier plain-key binding may have left behind.
    defaults.removeObject(kModifiers);
  }
  defaults.set(kEnterLock, enterLockEnabled);
}

}  // namespace murmly
