#pragma once

#include <cstdint>
#include <optional>

namespace murmly {

// Linux input key codes (as X11 reports them, minus 8) and the stored key codes of
// platform/keyboard/KeyCodes.h. Keys with no stored counterpart map to 0x100 plus their Linux
// code, so they stay distinct from every stored code and from each other.
std::uint16_t keyCodeFromEvdev(unsigned evdev);
std::optional<unsigned> evdevFromKeyCode(std::uint16_t keyCode);

// The flag bit a modifier key (a stored code) holds down while pressed; 0 for other keys.
std::uint64_t modifierFlagOfKeyCode(std::uint16_t keyCode);

inline constexpr unsigned kX11KeycodeOffset = 8;

}  // namespace murmly
