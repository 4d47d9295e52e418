/*
 * Checks the bar levels behind a waveform display using made-up times in seconds, so no test waits
 * on a real clock. An ingest scrolls the levels and smooths the newest one towards its input.
 * Asking for heights at a given time then maps the levels onto the range from the floor to 1,
 * easing the newest bar in. The last test covers the driver that decides when a sampled level
 * reaches the model.
 */
#include "ui/WaveformModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/WaveformDriver.h"

namespace murmly {
namespace {

WaveformModel hudModel() { return WaveformModel(24, 0.02, 0.3, 0.06); }

TEST(WaveformModel, AFreshModelDrawsTheFloor) {
  const WaveformModel model = hudModel();
  EXPECT_EQ(model.heights(0), std::vector<double>(24, 0.06));
}

TEST(WaveformModel, IngestSmoothsWithAttackAndDecay) {
  WaveformModel model = hudModel();
  model.ingest(1.0F, 5.0);  // first ingest: dt = 0.1
  // A rising level uses the 0.02 constant: 0.1 / 0.02 = 5, so the step from 0 towards 1 leaves
  // exp(-5) to go.
  EXPECT_NEAR(model.levels.back(), 1 - std::exp(-5.0), 1e-12);
  EXPECT_NEAR(model.levels.back(), 0.99326, 1e-5);

  WaveformModel fromOne = hudModel();
  // State is set by hand so that the fall starts from exactly 1. The target 0 lies below it, so
  // the 0.3 constant applies: 0.1 / 0.3 = 1/3.
  fromOne.levels.back() = 1;
  fromOne.lastIngest = 1.0;
  fromOne.ingest(0.0F, 1.1);
  EXPECT_NEAR(fromOne.levels.back(), std::exp(-1.0 / 3.0), 1e-9);
  EXPECT_NEAR(fromOne.levels.back(), 0.71653, 1e-5);
  EXPECT_EQ(fromOne.previousNewest, 1);
}

TEST(WaveformModel, TheSameTimeTwiceRepeatsTheNewestValueAndStillScrolls) {
  WaveformModel model = hudModel();
  model.ingest(0.5F, 2.0);
  const double newest = model.levels.back();
  model.ingest(1.0F, 2.0);
  // No time has passed, so the smoothing factor is 1 - exp(0) = 0 and the new input has no weight.
  EXPECT_EQ(model.levels.back(), newest);
  EXPECT_EQ(model.levels[22], newest);
  EXPECT_EQ(model.levels.size(), 24u);
}

TEST(WaveformModel, LevelsOutsideTheRangeAreBroughtIntoIt) {
  struct Case {
    float level;
    double newest;
  };
  const double full = 1 - std::exp(-5.0);
  // Infinity counts as silence, like NaN, and is not clamped to full as 1.5 is.
  const Case cases[] = {{1.5F, full}, {std::numeric_limits<float>::quiet_NaN(), 0},
                        {-2.0F, 0}, {std::numeric_limits<float>::infinity(), 0}};
  for (const Case& c : cases) {
    WaveformModel model = hudModel();
    model.ingest(c.level, 0);
    EXPECT_NEAR(model.levels.back(), c.newest, 1e-12) << c.level;
  }
}

TEST(WaveformModel, TheNewestBarGrowsOverATenthOfASecond) {
  WaveformModel model = hudModel();
  model.ingest(1.0F, 10.0);
  const double newest = model.levels.back();
  EXPECT_DOUBLE_EQ(model.heights(10.0).back(), 0.06);  // still at previousNewest (0)
  // Halfway through the 0.1 s growth: 0.06 + 0.94 * 0.99326 / 2 is about 0.527.
  EXPECT_NEAR(model.heights(10.05).back(), 0.06 + 0.94 * newest / 2, 1e-12);
  EXPECT_NEAR(model.heights(10.1).back(), 0.06 + 0.94 * newest, 1e-12);
  EXPECT_NEAR(model.heights(11.0).back(), 0.06 + 0.94 * newest, 1e-12);
  EXPECT_DOUBLE_EQ(model.heights(9.0).back(), 0.06);  // before the ingest: p = 0
}

TEST(WaveformDriver, FeedsAChangedLevelAtOnceAndAnUnchangedOneEveryTenthOfASecond) {
  float level = 0.5F;
  // The lambda captures by reference, so each later assignment to level is what the next sample
  // reads.
  WaveformDriver driver([&level] { return level; });
  driver.sample(1.0);
  EXPECT_EQ(driver.model().lastIngest, 1.0);
  driver.sample(1.05);
  EXPECT_EQ(driver.model().lastIngest, 1.0);  // same level, too soon
  level = 0.7F;
  driver.sample(1.06);
  EXPECT_EQ(driver.model().lastIngest, 1.06);
  driver.sample(1.1);
  EXPECT_EQ(driver.model().lastIngest, 1.06);
  driver.sample(1.17);
  EXPECT_EQ(driver.model().lastIngest, 1.17);  // same level, 0.1 s later
  driver.sample(std::numeric_limits<double>::quiet_NaN());
  // NaN never equals itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*driver.model().lastIngest));  // a NaN difference is not "too soon"

  driver.reset();
  EXPECT_EQ(driver.lastHeights(), std::vector<double>(24, 0.06));
  EXPECT_FALSE(driver.model().lastIngest.has_value());
  driver.sample(1.18);
  EXPECT_EQ(driver.model().lastIngest, 1.18);  // the remembered level was forgotten
}

}  // namespace
}  // namespace murmly
