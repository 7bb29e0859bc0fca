/*
 * Scales the configured client sizes to physical pixels first and adds the frame insets
 * afterwards, because those are already physical.
 */
#include "window_geometry.h"

#include <cmath>

namespace qv::shell {
namespace {

// Rounds to the nearest pixel, halves away from zero: 333 at scale 1.5 is 499.5 and gives 500.
int physical(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

}  // namespace

OuterSize outer_size(int width, int height, double scale, const FrameInsets& frame) {
  return {physical(width, scale) + frame.left + frame.right, physical(height, scale) + frame.top + frame.bottom};
}

// A maximum left unset stays empty, and each axis is decided alone.
TrackLimits track_limits(const config::WindowConfig& window, double scale, const FrameInsets& frame) {
  TrackLimits t;
  t.min = outer_size(window.min_width, window.min_height, scale, frame);
  if (window.max_width) t.max_width = physical(*window.max_width, scale) + frame.left + frame.right;
  if (window.max_height) t.max_height = physical(*window.max_height, scale) + frame.top + frame.bottom;
  return t;
}

}  // namespace qv::shell
