#include "app/LaunchModes.h"

#include <gtest/gtest.h>

namespace murmly {
namespace {

TEST(LaunchModesTest, TheAccessibilityProbeIsSelectedByItsUsableForms) {
  EXPECT_TRUE(selectLaunchMode(launchModes(), {"murmly", "--ax-probe"}).has_value());
  EXPECT_TRUE(selectLaunchMode(launchModes(), {"murmly", "--ax-probe", "3"}).has_value());
  EXPECT_TRUE(selectLaunchMode(launchModes(), {"murmly", "--ax-probe=2.5"}).has_value());
  // A bad value after "=" selects nothing: the normal application starts.
  EXPECT_FALSE(selectLaunchMode(launchModes(), {"murmly", "--ax-probe=soon"}).has_value());
}

}  // namespace
}  // namespace murmly
