/*
 * Holds the installer logic that does not depend on the platform: matching an edition, choosing
 * one version or location from the lists an InstallerPort returns, and waiting for a busy
 * installer. The clock, sleep and probe are passed in, so the wait can run without real time.
 */
#include "update_installer.h"

#include <thread>

#include "qv/unicode.h"
#include "update_verify.h"

namespace qv::helper {

// Comparing the sizes first avoids lowering the case of codes that cannot match.
std::optional<ReleaseEdition> find_release_edition(std::string_view upgrade_code) {
  for (const ReleaseEdition& e : release_editions())
    if (e.upgrade_code.size() == upgrade_code.size() &&
        ascii_lower(e.upgrade_code) == ascii_lower(upgrade_code))
      return e;
  return std::nullopt;
}

// A version that compares equal leaves the earlier one in place. An empty list gives none, which
// accept_update's version check reads as not installed.
std::optional<std::string> highest_version(const std::vector<std::string>& versions) {
  std::optional<std::string> best;
  for (const std::string& v : versions) {
    if (!best) {
      best = v;
    } else if (compare_versions(v, *best) == VersionOrder::Greater) {
      best = v;
    }
  }
  return best;
}

std::optional<std::string> first_usable_location(const std::vector<std::string>& locations) {
  for (const std::string& l : locations)
    if (!trim_white_space(l).empty()) return l;
  return std::nullopt;
}

std::optional<std::string> installed_version(const InstallerPort& port, const std::string& code) {
  return highest_version(port.installed_versions(code));
}

std::optional<std::string> product_install_location(const InstallerPort& port,
                                                    const std::string& code) {
  return first_usable_location(port.install_locations(code));
}

void wait_installer_idle(const std::function<InstallerProbe()>& probe,
                         const std::function<std::chrono::steady_clock::time_point()>& now,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         std::chrono::seconds limit, std::chrono::milliseconds pause) {
  const auto start = now();
  // Elapsed time is cut to whole seconds, so 599.9 s still counts as 599 and allows another probe
  // under a limit of 600. A limit of zero returns without probing.
  while (std::chrono::duration_cast<std::chrono::seconds>(now() - start) < limit) {
    // Unknown ends the wait just as Idle does, so an installer that cannot be probed does not hold
    // up the caller for the whole limit.
    if (probe() != InstallerProbe::Busy) return;
    sleep(pause);
  }
}

void wait_system_installer_idle() {
  wait_installer_idle(probe_system_installer, [] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace qv::helper
