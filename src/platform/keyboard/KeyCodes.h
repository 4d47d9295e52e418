#pragma once

#include <cstdint>

namespace murmly {

// Key codes and modifier flags as the trigger settings store them: the virtual key codes and the
// 64-bit event-flag word of the desktop the settings format comes from. Keyboard backends
// translate their own codes into these, so a stored binding means the same key everywhere.
namespace keycode {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t leftCommand = 55;
inline constexpr std::uint16_t leftShift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t leftOption = 58;
inline constexpr std::uint16_t leftControl = 59;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t function = 63;
inline constexpr std::uint16_t keypadEnter = 76;

// The modifier keys, which report through flags-changed events rather than key down and up.
constexpr bool isModifierKey(std::uint16_t code) { return code >= rightCommand && code <= function; }
}  // namespace keycode

namespace eventflags {
inline constexpr std::uint64_t alphaShift = 0x10000;  // Caps Lock engaged
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t secondaryFn = 0x800000;
// The four modifiers that decide whether a plain key matches a binding, or whether Escape and
// Return are pressed alone.
inline constexpr std::uint64_t chordMask = shift | control | option | command;  // 0x1E0000
}  // namespace eventflags

}  // namespace murmly
