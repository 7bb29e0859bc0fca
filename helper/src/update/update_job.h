// The install job of an accepted update, on a thread of its own: it lets the app exit (ends it
// when it does not), closes the other copies, runs the installer, restarts the app in the
// sessions where copies were closed and, after a successful installation, hands the service over
// to the newly installed helper. Its only outputs are its effects and its log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"
#include "system/process_lookup.h"
#include "update_accept.h"

namespace qv::helper {

inline constexpr std::chrono::milliseconds kAppExitWait{60000};
inline constexpr std::chrono::milliseconds kTerminateWait{10000};

// What the job needs of the system; the real one is system_job_port().
struct JobPort {
  // Waits for the process; true when it ended within the time.
  std::function<bool(const ProcessHandle&, std::chrono::milliseconds)> wait;
  std::function<void(const ProcessHandle&)> terminate;  // exit code 1
  // The current time in 100-ns units since 1601 (the scale of AppProcess::created).
  std::function<std::uint64_t()> now;
  std::function<std::vector<AppProcess>(std::string_view app_path)> find_app_processes;
  // Notes whom a copy about to be closed ran for, so the app can be started for them again.
  std::function<void(const AppProcess&)> note_session;
  std::function<void(const std::string& app_path, std::vector<std::uint32_t> sessions)>
      start_app_in_session;
  // Runs the installer on the staged package, its log at `log_path`: the exit code, or the
  // text of why it could not run.
  std::function<qv::Result<int>(const std::string& package, const std::string& log_path)>
      run_installer;
  // Whether the staged path still names the staged copy (StagedPackage::confirm_path); asked
  // right before the installer is given the path. Unset: not asked.
  std::function<qv::Status(const StagedPackage&)> confirm_staged;
  // Waits while another installation runs (Linux: dpkg refuses at once while another holds its
  // lock, where msiexec waits its turn). Unset: not waited for.
  std::function<void()> wait_installer_idle;
  // The installed version of an edition, read again right before the installer runs: what an
  // administrator installed meanwhile counts. Unset: not asked.
  std::function<std::optional<std::string>(const std::string& upgrade_code)> installed_version;
  // Whether the service is to stop (stop_requested): the job then hands nothing over.
  std::function<bool()> stop_requested;
  std::function<void(const std::string& path)> delete_file;
  std::function<std::optional<std::string>()> own_executable;
  // Whether the file at the path the running helper was started from is now another one (an
  // administrator's package installed meanwhile, whose maintainer script left the service to this
  // helper while the job ran). Unset: not asked.
  std::function<bool()> helper_replaced;
  // Starts the helper with "install", output to the null device, not waited for.
  std::function<qv::Status(const std::string& exe)> start_hand_over;
  std::function<void(std::string_view)> log;
};

JobPort system_job_port();

// This OS's parts of system_job_port().
bool wait_for_process(const ProcessHandle& process, std::chrono::milliseconds limit);
void terminate_process(const ProcessHandle& process);
std::uint64_t filetime_now();
qv::Result<int> run_system_installer(const std::string& package, const std::string& log_path);
qv::Status start_helper_hand_over(const std::string& exe);
// The helper executable to hand over to: the file at the path the running helper was started
// from (on Linux, without the mark the kernel adds once an installation has replaced it).
std::optional<std::string> hand_over_executable();
// Whether the file at hand_over_executable() is now another than the one this helper runs
// (Windows: never asked of the file; false).
bool helper_file_replaced();

// Windows: the installer program of a SystemRoot ("C:\Windows" when unset).
std::string msiexec_path(std::optional<std::string> system_root);
// Windows: the installer's arguments for a staged package and its log.
std::vector<std::string> msiexec_arguments(const std::string& package, const std::string& log_path);

// The installer's exit codes that mean installed: 0, and 3010 (installed, restart required).
bool installer_succeeded(int exit_code);

void run_install_job(InstallJob job, const JobPort& port);
void run_install_job(InstallJob job);

}  // namespace qv::helper
