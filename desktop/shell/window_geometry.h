// The `main` window's size in physical pixels, from the configuration's logical client sizes:
// the scale of the monitor that holds the window (dots per inch / 96 on Windows) and the frame
// the system draws around the client area.
#pragma once

#include <optional>

#include "app_config.h"

namespace qv::shell {

// What the frame adds on each side, in physical pixels.
struct FrameInsets {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct OuterSize {
  int width = 0, height = 0;
};

// The limits a user's drag may reach, as outer sizes.
struct TrackLimits {
  OuterSize min;
  std::optional<int> max_width, max_height;
};

// The outer size that gives a client area of width × height logical pixels.
OuterSize outer_size(int width, int height, double scale, const FrameInsets& frame);
TrackLimits track_limits(const config::WindowConfig& window, double scale, const FrameInsets& frame);

}  // namespace qv::shell
