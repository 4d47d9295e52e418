#include "platform/keyboard/x11/EvdevKeyCodes.h"

#include <array>
#include <utility>

#include "platform/keyboard/KeyCodes.h"

namespace murmly {

namespace {

// Linux code -> stored code.
constexpr std::pair<unsigned, std::uint16_t> kTable[] = {
    {1, 53},    // Escape
    {2, 18},    {3, 19},   {4, 20},   {5, 21},   {6, 23},   {7, 22},   {8, 26},   {9, 28},   {10, 25},  {11, 29},
    {12, 27},   // minus
    {13, 24},   // equal
    {14, 51},   // Backspace (Delete)
    {15, 48},   // Tab
    {16, 12},   {17, 13},  {18, 14},  {19, 15},  {20, 17},  {21, 16},  {22, 32},  {23, 34},  {24, 31},  {25, 35},
    {26, 33},   {27, 30},  // [ ]
    {28, 36},   // Return
    {29, 59},   // Left Control
    {30, 0},    {31, 1},   {32, 2},   {33, 3},   {34, 5},   {35, 4},   {36, 38},  {37, 40},  {38, 37},
    {39, 41},   {40, 39},  {41, 50},  // ; ' `
    {42, 56},   // Left Shift
    {43, 42},   // backslash
    {44, 6},    {45, 7},   {46, 8},   {47, 9},   {48, 11},  {49, 45},  {50, 46},
    {51, 43},   {52, 47},  {53, 44},  // , . /
    {54, 60},   // Right Shift
    {55, 67},   // keypad *
    {56, 58},   // Left Alt (Option)
    {57, 49},   // Space
    {58, 57},   // Caps Lock
    {59, 122},  {60, 120}, {61, 99},  {62, 118}, {63, 96},  {64, 97},  {65, 98},  {66, 100}, {67, 101}, {68, 109},
    {71, 89},   {72, 91},  {73, 92},  {74, 78},  {75, 86},  {76, 87},  {77, 88},  {78, 69},  {79, 83},  {80, 84},
    {81, 85},   {82, 82},  {83, 65},  // keypad digits, minus, plus, decimal
    {87, 103},  {88, 111},            // F11 F12
    {96, 76},   // keypad Enter
    {97, 62},   // Right Control
    {98, 75},   // keypad /
    {100, 61},  // Right Alt (Option)
    {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121},
    {111, 117}, // Delete (forward)
    {117, 81},  // keypad =
    {125, 55},  // Left Super (Command)
    {126, 54},  // Right Super (Command)
    {464, 63},  // Fn
};

}  // namespace

std::uint16_t keyCodeFromEvdev(unsigned evdev) {
  for (const auto& [evdevCode, code] : kTable) {
    if (evdevCode == evdev) return code;
  }
  return static_cast<std::uint16_t>(0x100 + evdev);
}

std::optional<unsigned> evdevFromKeyCode(std::uint16_t keyCode) {
  for (const auto& [evdevCode, code] : kTable) {
    if (code == keyCode) return evdevCode;
  }
  if (keyCode >= 0x100) return keyCode - 0x100U;
  return std::nullopt;
}

std::uint64_t modifierFlagOfKeyCode(std::uint16_t keyCode) {
  switch (keyCode) {
    case keycode::leftShift:
    case keycode::rightShift: return eventflags::shift;
    case keycode::leftControl:
    case keycode::rightControl: return eventflags::control;
    case keycode::leftOption:
    case keycode::rightOption: return eventflags::option;
    case keycode::leftCommand:
    case keycode::rightCommand: return eventflags::command;
    case keycode::function: return eventflags::secondaryFn;
    default: return 0;
  }
}

}  // namespace murmly
