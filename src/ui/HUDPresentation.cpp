/*
 * Fits a panel into the usable screen area; the size comes first because the origin's limits
 * depend on it.
 */
#include "ui/HUDPresentation.h"

#include <algorithm>
#include <cmath>

namespace murmly {

HUDRect hudPanelFrame(const HUDRect& visibleFrame, double width, double height, double margin) {
  const double w = std::min(visibleFrame.width, width);
  const double h = std::min(visibleFrame.height, height);
  double x = std::max(visibleFrame.midX() - w / 2, visibleFrame.minX());
  x = std::min(visibleFrame.maxX() - w, x);
  double y = std::max(visibleFrame.minY() + margin, visibleFrame.minY());
  // An area 50 high from y 0, height 44, margin 10: y falls from 10 to 6.
  y = std::min(visibleFrame.maxY() - h, y);
  return HUDRect{std::round(x), std::round(y), w, h};  // std::round: halves away from zero
}

}  // namespace murmly
