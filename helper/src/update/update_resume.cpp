/*
 * Picks out the staged packages whose helper is gone, works out which installed apps the recent
 * ones belong to, deletes all the picked packages and then brings those apps back up. The order
 * matters: the app paths come from the package files, so they are read before the deletion, and
 * after the installer has gone idle. System access goes through ResumePort, which the last
 * functions bind to the real calls.
 */
#include "update_resume.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "qv/unicode.h"
#include "system/helper_log.h"
#include "update_job.h"
#include "update_sessions.h"
#include "update_staging.h"

namespace qv::helper {

std::vector<StagedPackageEntry> orphaned_packages(std::vector<StagedPackageEntry> entries,
                                                  const std::function<bool(std::uint32_t)>& is_live) {
  std::vector<StagedPackageEntry> out;
  for (auto& e : entries) {
    // An entry whose name yields no pid is left out, so it is not deleted later, and neither is
    // one whose helper still runs.
    auto pid = stager_pid(e.path);
    if (pid && !is_live(*pid)) out.push_back(std::move(e));
  }
  return out;
}

std::string path_sort_key(std::string_view path) { return ascii_lower(path); }

bool app_path_before(std::string_view a, std::string_view b) {
  // std::string compares its chars as unsigned bytes (char_traits<char>::lt).
  return path_sort_key(a) < path_sort_key(b);
}

void sort_and_dedup_app_paths(std::vector<std::string>& paths) {
  // std::unique compares neighbours only, so the sort must first bring paths differing in ASCII
  // case together. From C:\B, c:\a, C:\A it makes c:\a, C:\A, C:\B; being stable, it leaves the
  // earlier spelling c:\a as the one kept if same_path matches the pair.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return app_path_before(a, b); });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& kept, const std::string& p) { return same_path(kept, p); }),
              paths.end());
}

std::optional<std::string> installed_app_path(const StagedPackageEntry& entry,
                                              const InstallerPort& installer) {
  auto props = installer.package_properties(path_text(entry.path));
  if (!props) return std::nullopt;
  // Only a release edition of the product is finished: another package left in the folder names
  // no app of ours to close or start.
  if (!find_release_edition(props->upgrade_code)) return std::nullopt;
  auto location = product_install_location(installer, props->upgrade_code);
  if (!location) return std::nullopt;
  return join_path(*location, kAppExeName);
}

void resume_interrupted_update(const ResumePort& port) {
  std::vector<StagedPackageEntry> orphaned =
      orphaned_packages(port.list_staged_packages(), port.is_live_helper);
  if (orphaned.empty()) return;
  std::vector<const StagedPackageEntry*> recent = recent_packages(orphaned);
  // Without a recent package no app is restarted, so there is nothing to wait for and the orphans
  // are just deleted.
  if (!recent.empty()) port.wait_installer_idle();

  std::vector<std::string> apps;
  for (const StagedPackageEntry* e : recent)
    if (auto app = installed_app_path(*e, port.installer)) apps.push_back(std::move(*app));
  sort_and_dedup_app_paths(apps);

  // This covers the older orphans too, and it comes before any restart.
  for (const auto& e : orphaned) port.delete_file(path_text(e.path));

  const std::optional<std::uint32_t> console = port.console_session();
  for (const std::string& app : apps) {
    // The interrupted installation may have left no app at this path; then nothing is closed or
    // started for it.
    if (!port.exists(app)) continue;
    port.log(fmt::format("service: finishing an interrupted update of {}", app));
    std::vector<std::uint32_t> sessions;
    for (AppProcess& copy : port.find_app_processes(app)) {
      // Copies that are not stale keep running.
      if (!copy.stale) continue;
      port.close_copy(copy);
      port.log(fmt::format("install_update: closed a copy of the app in session {}", copy.session_id));
      sessions.push_back(copy.session_id);
    }
    if (console) {
      // Looked up again because the first list still holds the copies just closed. The console
      // session is added only if no copy runs there now, so its user gets the app even when no
      // stale copy was found.
      auto running = port.find_app_processes(app);
      bool at_console = std::any_of(running.begin(), running.end(),
                                    [&](const AppProcess& p) { return p.session_id == *console; });
      if (!at_console) sessions.push_back(*console);
    }
    port.start_app_in_session(app, std::move(sessions));
  }
}

ResumePort system_resume_port() {
  ResumePort port;
  port.list_staged_packages = [] { return list_staged_packages(); };
  port.is_live_helper = is_live_helper;
  port.wait_installer_idle = wait_system_installer_idle;
  port.installer = system_installer_port();
  port.delete_file = delete_file_quietly;
  port.exists = [](const std::string& p) {
    // With the error code the call does not throw; a check that fails counts as no such file.
    std::error_code ec;
    return std::filesystem::exists(text_path(p), ec);
  };
  port.console_session = console_session;
  port.find_app_processes = find_app_processes;
  port.close_copy = [](const AppProcess& copy) {
    // The session is noted while the process still exists. The wait then lasts at most
    // kTerminateWait, and its result is ignored so one stuck copy does not stop the rest.
    remember_session_of(copy.pid, copy.session_id);
    terminate_process(copy.handle);
    (void)wait_for_process(copy.handle, kTerminateWait);
  };
  port.start_app_in_session = [](const std::string& app, std::vector<std::uint32_t> sessions) {
    start_app_in_session(app, std::move(sessions));
  };
  port.log = [](std::string_view m) { helper_log(m); };
  return port;
}

void resume_interrupted_update() { resume_interrupted_update(system_resume_port()); }

}  // namespace qv::helper
