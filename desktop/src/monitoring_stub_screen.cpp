// Stand-in for the screen and foreground-window services until they are built.
#include <fmt/format.h>

#include "monitoring.h"

namespace qv::desktop {

namespace {
Error<std::string> not_built(std::string_view service) {
  return err(fmt::format("{} is not available: the monitoring service is not built yet", service));
}
}  // namespace

Result<std::string> capture_screenshot() { return not_built("capture_screenshot"); }

Result<std::string> screen_fingerprint() { return not_built("screen_fingerprint"); }

Result<ActiveWindowInfo> get_active_window_info() { return not_built("get_active_window_info"); }

}  // namespace qv::desktop
