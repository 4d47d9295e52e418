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

namespace murmly {
namespace {

TEST(LaunchModesTest, ModesAreTestedInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const LaunchMode& mode : launchModes()) names.push_back(mode.option.name);
  EXPECT_EQ(names, (std::vector<std::string>{"--edit-text-file", "--measure-warmup", "--transcribe-file",
                                             "--measure-residency", "--model-probe", "--ax-probe"}));
  // The residency mode wins over a later option and takes its default without a value.
  EXPECT_TRUE(selectLaunchMode(launchModes(), {"murmly", "--ax-probe", "--measure-residency"}).has_value());
}

}  // namespace
}  // namespace murmly
