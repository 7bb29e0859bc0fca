// The installer's queries and its busy state: the product properties of a package, the installed
// products of an upgrade identity, and whether another installation runs. Windows: Windows
// Installer (msi.dll, the "Global\_MSIExecute" mutex). Linux: dpkg (the package's control fields,
// dpkg-query over the admin directory, the dpkg lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::helper {

// The two properties of a package that decide whether it is installed.
struct PackageProperties {
  std::string upgrade_code;     // Windows: UpgradeCode; Linux: the control field Package
  std::string product_version;  // Windows: ProductVersion; Linux: the control field Version
};

// One release edition the helper installs.
struct ReleaseEdition {
  std::string_view name;
  std::string_view upgrade_code;
};

// The product's own editions, in search order.
const std::vector<ReleaseEdition>& release_editions();
// The edition whose code equals `upgrade_code` with ASCII letters compared without case (so of
// the same length); none for any other code.
std::optional<ReleaseEdition> find_release_edition(std::string_view upgrade_code);

// The first bytes of a package the installer reads: the OLE2 compound-file signature on
// Windows, the ar archive magic of a .deb on Linux.
std::string_view package_magic();
// The refusal when a package does not begin with package_magic().
std::string_view not_a_package_text();
// The installer's name in the refusal of a product that it has not installed.
std::string_view installer_name();
// The installer program's name in the install job's log lines: "msiexec" or "dpkg".
std::string_view installer_program();

// What the update path asks of the installer; the real one is system_installer_port().
struct InstallerPort {
  std::function<qv::Result<PackageProperties>(const std::string& package_path)> package_properties;
  // The version texts of the installed products related to the code, in enumeration order
  // (unreadable ones left out).
  std::function<std::vector<std::string>(const std::string& upgrade_code)> installed_versions;
  // The install locations of those products, in enumeration order, as the installer gives them.
  std::function<std::vector<std::string>(const std::string& upgrade_code)> install_locations;
};

InstallerPort system_installer_port();

// The greatest version of `versions`: the first one read stays unless a later one compares
// greater (a first one that is no version therefore stays).
std::optional<std::string> highest_version(const std::vector<std::string>& versions);
// The first location that is not blank once White_Space is trimmed, returned untrimmed.
std::optional<std::string> first_usable_location(const std::vector<std::string>& locations);

std::optional<std::string> installed_version(const InstallerPort& port, const std::string& code);
std::optional<std::string> product_install_location(const InstallerPort& port,
                                                    const std::string& code);

// One look at the installer's busy state.
enum class InstallerProbe { Idle, Busy, Unknown };

// Waits while the installer is busy: probes until it is idle or cannot be probed, pausing
// `pause` between two probes, and gives up once `limit` has passed since the start.
void wait_installer_idle(const std::function<InstallerProbe()>& probe,
                         const std::function<std::chrono::steady_clock::time_point()>& now,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         std::chrono::seconds limit = std::chrono::seconds(600),
                         std::chrono::milliseconds pause = std::chrono::milliseconds(2000));
// The same on this machine's installer.
void wait_system_installer_idle();
InstallerProbe probe_system_installer();

}  // namespace qv::helper

#ifndef _WIN32
namespace qv::helper {

// The dpkg programs and database the helper uses; tests point them at a private admin directory
// and installation root so that the machine's own package database is never touched.
struct DpkgSettings {
  std::string dpkg = "dpkg";
  std::string dpkg_query = "dpkg-query";
  std::string dpkg_deb = "dpkg-deb";
  std::string admindir;  // empty: dpkg's own (/var/lib/dpkg)
  std::string instdir;   // empty: /
};
DpkgSettings& dpkg_settings();
// "--admindir=..." and "--instdir=..." as set.
std::vector<std::string> dpkg_database_args(bool with_instdir);

// Spawn attributes of a child of the helper: no signal blocked and SIGTERM at its default
// (the helper blocks SIGTERM to take it as Stop), plus `extra_flags`. Destroy after the spawn.
void init_child_spawn_attributes(void* posix_spawnattr, short extra_flags);

// Runs a program (looked up on PATH) with no signal blocked, standard input from the null
// device and its output (both streams) either captured into `captured` or appended to the file
// `output_file` (the null device when neither is given). Result: its exit code.
qv::Result<int> run_with_output(const std::string& program, const std::vector<std::string>& args,
                                std::string* captured, const std::string* output_file);

}  // namespace qv::helper
#endif
