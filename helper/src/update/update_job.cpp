#include "update_job.h"

#include <exception>

#include <fmt/format.h>

#include "update_verify.h"

namespace qv::helper {

namespace {

// Closes the copies for which `close` holds, in list order, adding each one's session; every
// record's handle is closed whether or not it is acted on.
template <class Pred>
void close_copies(std::vector<AppProcess> copies, Pred close, std::vector<std::uint32_t>& sessions,
                  const JobPort& port) {
  for (AppProcess& copy : copies) {
    if (close(copy)) {
      port.note_session(copy);
      port.terminate(copy.handle);
      (void)port.wait(copy.handle, kTerminateWait);
      port.log(fmt::format("install_update: closed a copy of the app in session {}", copy.session_id));
      sessions.push_back(copy.session_id);
    }
    copy.handle = ProcessHandle();
  }
}

void close_copies_created_before_now(const std::string& app, std::vector<std::uint32_t>& sessions,
                                     const JobPort& port) {
  std::uint64_t cutoff = port.now();
  close_copies(port.find_app_processes(app),
               [cutoff](const AppProcess& p) { return p.created < cutoff; }, sessions, port);
}

}  // namespace

std::string msiexec_path(std::optional<std::string> system_root) {
  std::string path = system_root.value_or("C:\\Windows");
  for (std::string_view part : {"System32", "msiexec.exe"}) {
    if (path.empty() || path.back() != '\\') path += '\\';
    path += part;
  }
  return path;
}

std::vector<std::string> msiexec_arguments(const std::string& package, const std::string& log_path) {
  return {"/i", package, "/quiet", "/norestart", "MSIRESTARTMANAGERCONTROL=Disable",
          "MSIFASTINSTALL=1", "/l*v", log_path};
}

bool installer_succeeded(int exit_code) { return exit_code == 0 || exit_code == 3010; }

namespace {

// Why the package is not, or not to be, the installed product, read now: none while the
// installed version stands to the package's as `wanted` (Greater before the installer runs: the
// package is still newer; Equal after it: the package is what is installed).
qv::Status installed_stands_as(const InstallJob& job, const JobPort& port, VersionOrder wanted) {
  if (!port.installed_version) return {};
  std::optional<std::string> installed = port.installed_version(job.upgrade_code);
  if (!installed) return err("not installed: the product is no longer installed");
  if (compare_versions(job.version, *installed) == wanted ||
      (wanted == VersionOrder::Equal && *installed == job.version))
    return {};
  return err(fmt::format("not installed: {} is installed now", *installed));
}

void run_job_steps(InstallJob& job, const JobPort& port) {
  const std::string app = job.requester.exe_path;
  if (!port.wait(job.requester.handle, kAppExitWait)) {
    port.log("install_update: the app did not exit in time; terminating it");
    port.terminate(job.requester.handle);
    (void)port.wait(job.requester.handle, kTerminateWait);
  }
  std::vector<std::uint32_t> sessions{job.requester.session_id};

  if (!job.staged) {
    close_copies(port.find_app_processes(app), [](const AppProcess& p) { return p.stale; }, sessions,
                 port);
    port.start_app_in_session(app, std::move(sessions));
    job.requester.handle = ProcessHandle();
    job.guard.release();
    return;
  }

  close_copies_created_before_now(app, sessions, port);
  const std::string log_path = installer_log_path(job.staged->file_path());
  bool installed = false;
  if (port.wait_installer_idle) port.wait_installer_idle();
  qv::Status still_there = port.confirm_staged ? port.confirm_staged(*job.staged) : qv::Status{};
  if (still_there) still_there = installed_stands_as(job, port, VersionOrder::Greater);
  qv::Result<int> exit = still_there ? port.run_installer(job.staged->file_path(), log_path)
                                     : qv::Result<int>(err(still_there.error()));
  if (!still_there) {
    port.log(fmt::format("install_update: {}: {}", job.version, still_there.error()));
  } else if (!exit) {
    port.log(fmt::format("install_update: {}: {}", job.version, fmt::format("start {}: {}", installer_program(), exit.error())));
  } else {
    // The installer may end well without installing (dpkg skips a package older than the one
    // an administrator put in place after the last look): then its log says why, and is kept.
    const qv::Status as_packaged = installer_succeeded(*exit)
                                       ? installed_stands_as(job, port, VersionOrder::Equal)
                                       : qv::Status{};
    installed = installer_succeeded(*exit) && as_packaged;
    const std::string exit_line =
        fmt::format("install_update: {}: {} exit {}", job.version, installer_program(), *exit);
    if (installed) {
      port.delete_file(log_path);
      port.log(exit_line);
    } else {
      port.log(fmt::format("install_update: {} log kept at {}", installer_program(), log_path));
      port.log(as_packaged ? exit_line : exit_line + ", but " + as_packaged.error());
    }
  }
  job.staged.reset();

  close_copies_created_before_now(app, sessions, port);
  port.start_app_in_session(app, std::move(sessions));
  job.guard.release();

  // A job that installed nothing still hands over when the helper's file was replaced meanwhile:
  // the `install` of that package found this job under way and left the service to it.
  const bool replaced = !installed && port.helper_replaced && port.helper_replaced();
  if ((installed || replaced) && port.stop_requested && port.stop_requested()) {
    // The service stops once the job ends, and the next start runs the installed helper from the
    // same path; a hand-over would start the service again.
    port.log(fmt::format("install_update: {}: the service is stopping; no hand-over", job.version));
  } else if (installed || replaced) {
    if (replaced)
      port.log(fmt::format("install_update: {}: the helper's file was replaced meanwhile; handing the service over to it",
                           job.version));
    if (auto exe = port.own_executable()) {
      if (auto s = port.start_hand_over(*exe); !s)
        port.log(fmt::format("install_update: hand over to {}: {}", *exe, s.error()));
    }
  }
  job.requester.handle = ProcessHandle();
}

}  // namespace

void run_install_job(InstallJob job, const JobPort& port) {
  // The job runs on a thread of its own: whatever it throws ends here, logged, with the staged
  // copy deleted and the guard given back, so the service goes on and can stop again.
  std::string why;
  try {
    run_job_steps(job, port);
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  try {
    port.log(fmt::format("install_update: {}: the install job failed ({})", job.version, why));
  } catch (...) {
  }
  job.staged.reset();
  job.requester.handle = ProcessHandle();
  job.guard.release();
}

}  // namespace qv::helper

#include "system/helper_log.h"
#include "update_sessions.h"

namespace qv::helper {

JobPort system_job_port() {
  JobPort port;
  port.wait = wait_for_process;
  port.terminate = terminate_process;
  port.now = filetime_now;
  port.find_app_processes = find_app_processes;
  port.note_session = [](const AppProcess& p) { remember_session_of(p.pid, p.session_id); };
  port.start_app_in_session = [](const std::string& app, std::vector<std::uint32_t> sessions) {
    start_app_in_session(app, std::move(sessions));
  };
  port.run_installer = run_system_installer;
  port.confirm_staged = [](const StagedPackage& staged) { return staged.confirm_path(); };
  port.wait_installer_idle = wait_system_installer_idle;
  port.installed_version = [](const std::string& code) {
    return installed_version(system_installer_port(), code);
  };
  port.stop_requested = stop_requested;
  port.delete_file = delete_file_quietly;
  port.own_executable = hand_over_executable;
  port.helper_replaced = helper_file_replaced;
  port.start_hand_over = start_helper_hand_over;
  port.log = [](std::string_view m) { helper_log(m); };
  return port;
}

void run_install_job(InstallJob job) {
  static const JobPort port = system_job_port();
  run_install_job(std::move(job), port);
}

}  // namespace qv::helper
