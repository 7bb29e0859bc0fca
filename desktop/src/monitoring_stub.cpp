// Stand-in for the monitoring and enforcement services until they are built: every service that
// can fail says so, the helper counts as unavailable, and the readers that never fail answer
// their empty value.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "monitoring.h"

namespace qv::desktop {

namespace {
Error<std::string> not_built(std::string_view service) {
  return err(fmt::format("{} is not available: the monitoring service is not built yet", service));
}
}  // namespace

HelperOutcome helper_kill(std::uint64_t) { return HelperOutcome::unavailable(); }

bool privileged_helper_status() { return false; }

Status install_privileged_helper() { return not_built("install_privileged_helper"); }

std::vector<std::string> read_hosts_block() { return {}; }

Status write_hosts_block(const std::vector<std::string>&) { return not_built("write_hosts_block"); }

Result<std::string> capture_screenshot() { return not_built("capture_screenshot"); }

Result<std::string> screen_fingerprint() { return not_built("screen_fingerprint"); }

OrderedJson to_json(const ActiveWindowInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["app_name"] = info.app_name;
  j["title"] = info.title;
  j["process_id"] = info.process_id;
  j["process_path"] = info.process_path;
  return j;
}

Result<ActiveWindowInfo> get_active_window_info() { return not_built("get_active_window_info"); }

Result<std::string> install_update_silently(const AppHandlePtr&) {
  return not_built("install_update_silently");
}

void exit_after_update(AppHandlePtr app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app->exit(0);
}

}  // namespace qv::desktop
