// Finishing, at service start, an update that an ended helper instance left staged: its
// packages are deleted, and for the recent ones the app of the product is started again for the
// users once the installer is idle, after its stale copies are closed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "staged.h"
#include "system/process_lookup.h"
#include "update_installer.h"

namespace qv::helper {

// The entries whose name gives a stager pid that is no running helper, in order.
std::vector<StagedPackageEntry> orphaned_packages(std::vector<StagedPackageEntry> entries,
                                                  const std::function<bool(std::uint32_t)>& is_live_helper);

// The key that orders app paths: the text with ASCII letters lowered; keys compare as UTF-8
// bytes, a prefix first.
std::string path_sort_key(std::string_view path);
bool app_path_before(std::string_view a, std::string_view b);
// Sorts stably by app_path_before and drops each path that is the same_path as the one kept
// before it.
void sort_and_dedup_app_paths(std::vector<std::string>& paths);

// The app of the installed product a staged package belongs to; none when the package cannot
// be read or the product has no usable install location.
std::optional<std::string> installed_app_path(const StagedPackageEntry& entry,
                                              const InstallerPort& installer);

// What the resumption needs of the system; the real one is system_resume_port().
struct ResumePort {
  std::function<std::vector<StagedPackageEntry>()> list_staged_packages;
  std::function<bool(std::uint32_t)> is_live_helper;
  std::function<void()> wait_installer_idle;
  InstallerPort installer;
  std::function<void(const std::string&)> delete_file;
  std::function<bool(const std::string&)> exists;
  std::function<std::optional<std::uint32_t>()> console_session;
  std::function<std::vector<AppProcess>(std::string_view app_path)> find_app_processes;
  std::function<void(const AppProcess&)> close_copy;  // notes the session, terminates, waits
  std::function<void(const std::string& app_path, std::vector<std::uint32_t> sessions)>
      start_app_in_session;
  std::function<void(std::string_view)> log;
};

ResumePort system_resume_port();

void resume_interrupted_update(const ResumePort& port);

}  // namespace qv::helper
