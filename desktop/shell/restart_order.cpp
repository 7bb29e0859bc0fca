/*
 * Runs the restart's steps in a fixed order, and limits a web view start by counting retries, not
 * by measuring time.
 */
#include "restart_order.h"

#include "qv/log.h"

namespace qv::shell {

void restart_in_order(RestartPorts& ports) {
  ports.stop_taking_launches();
  if (ports.close_web_view() && !ports.await_browser_exit(kBrowserExitLimit))
    qv::log::warn("app_lib", "[restart] the web view's browser process had not ended after {} ms; starting the new process all the same",
                  kBrowserExitLimit.count());
  // Releases the single-instance guard first, or the new process could find it still held.
  ports.clean_up();
  if (auto started = ports.start_new_process(); !started)
    qv::log::error("app_lib", "[restart] the new process could not be started: {}", started.error());
}

std::optional<std::chrono::milliseconds> StartRetry::after_failure(std::int32_t hr) {
  if (hr != kInUse && hr != kInvalidState) return std::nullopt;
  // 5000 / 250 gives 20 retries; the 21st such failure stands.
  if (retries_ >= kStartRetryLimit / kStartRetryDelay) return std::nullopt;
  ++retries_;
  return kStartRetryDelay;
}

}  // namespace qv::shell
