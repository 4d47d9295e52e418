#include <gtest/gtest.h>

#include "platform/keyboard/x11/EvdevKeyCodes.h"

namespace murmly {
namespace {

TEST(EvdevKeyCodesTest, LinuxKeysMapToTheStoredCodesAndBack) {
  struct Case {
    unsigned evdev;
    std::uint16_t stored;
  };
  const Case cases[] = {
      {100, 61},  // Right Alt is Right Option
      {126, 54},  // Right Super is Right Command
      {125, 55}, {56, 58}, {29, 59}, {97, 62}, {42, 56}, {54, 60},
      {464, 63},  // Fn
      {1, 53}, {28, 36}, {96, 76}, {57, 49}, {30, 0}, {38, 37},
      {183, 0x100 + 183},  // F13 has no stored code: kept apart from every stored one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evdev);
    EXPECT_EQ(keyCodeFromEvdev(c.evdev), c.stored);
    EXPECT_EQ(evdevFromKeyCode(c.stored), c.evdev);
  }
  EXPECT_EQ(evdevFromKeyCode(10), std::nullopt) << "a stored code no Linux key produces";
  EXPECT_EQ(modifierFlagOfKeyCode(61), 0x80000u);
  EXPECT_EQ(modifierFlagOfKeyCode(55), 0x100000u);
  EXPECT_EQ(modifierFlagOfKeyCode(63), 0x800000u);
  EXPECT_EQ(modifierFlagOfKeyCode(49), 0u);
}

}  // namespace
}  // namespace murmly
