// Stand-in for the helper client, hosts block and silent update until they are built: every
// service that can fail says so, the helper counts as unavailable, and the reader that never
// fails answers the empty list.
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

Result<std::string> install_update_silently(const AppHandlePtr&) {
  return not_built("install_update_silently");
}

}  // namespace qv::desktop
