/*
 * Turns one install_update request into at most one install job. check_sender decides who is
 * asking, read_and_check obtains the bytes and verifies them, and stage_and_weigh writes a copy,
 * verifies what was read back and compares versions. Only the last of these runs under the
 * InstallGuard, which moves into the InstallJob on success and is given back on refusal. Signature
 * checks, staging, installer queries and the start of the job go through AcceptPort, which
 * system_accept_port fills with the real functions.
 */
#include "update_accept.h"

#include <fmt/format.h>

#include "update_verify.h"

namespace qv::helper {

namespace {

// Off Windows the last separator stays, so the root remains a path: "/opt/app//" becomes
// "/opt/app", while "/" stays "/".
std::string_view without_trailing_separators(std::string_view p) {
#ifdef _WIN32
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
#else
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
#endif
  return p;
}

// The checks that need no guard: the sender, then the package read as the client and checked.
// An error is the refusal text.
qv::Result<RequestingProcess> check_sender(ClientProcess& client, const AcceptPort& port) {
  auto requester = port.open_requesting_process(client);
  if (!requester) return err(requester.error());
  auto app = port.app_path();
  // A missing app path refuses the request with the same text as a foreign sender, since nothing
  // is left to compare against.
  if (!app || !same_path(requester->exe_path, *app))
    return err("the request did not come from the desktop app");
  return requester;
}

qv::Result<std::string> read_and_check(const PackageReader& read_package,
                                       const std::string& signature, const AcceptPort& port) {
  qv::Result<std::string> read = read_package();
  if (!read) return err(read.error());
  std::string package = std::move(*read);
  // The signature covers the whole package and is checked before the content is looked at, so the
  // magic test below sees only signed bytes.
  if (auto s = port.verify(package, signature); !s) return err(s.error());
  std::string_view magic = package_magic();
  // The size is tested first, so a package shorter than the magic is refused without a comparison.
  if (package.size() < magic.size() || std::string_view(package).substr(0, magic.size()) != magic)
    return err(std::string(not_a_package_text()));
  return package;
}

// Steps after the flag is taken; an error is the refusal text.
qv::Result<InstallJob> stage_and_weigh(std::string package, const std::string& signature,
                                       RequestingProcess requester, InstallGuard& guard,
                                       const AcceptPort& port, bool& restart_only) {
  // `guard` is a reference and is moved from only in the final return, so after any error here the
  // caller still holds it.
  auto place = port.staging_path();
  if (!place) return err(place.error());
  std::optional<StagedPackage> staged;
  {
    // The read-back copy lives only in this block, so its memory is given back before the
    // installer is queried.
    std::string readback;
    qv::Status stage = port.stage(place->path, package, staged, readback);
    // The hold on the folders is handed over before the stage result is examined, so a copy left
    // by a failed stage also has it while being released.
    if (staged) staged->keep_folders(place->folders);
    if (!stage) return err(stage.error());
    // Swapping with an empty string frees the buffer at once, where clear() could keep the
    // capacity allocated.
    std::string().swap(package);
    // The second check runs on the bytes read back from the staged copy, not on the request's
    // bytes, so a copy that differs from the signed package is refused.
    if (auto s = port.verify(readback, signature); !s) return err(s.error());
  }
  if (auto s = staged->confirm_path(); !s) return err(s.error());
  auto props = port.installer.package_properties(staged->file_path());
  if (!props) return err(props.error());
  auto edition = find_release_edition(props->upgrade_code);
  if (!edition)
    return err(fmt::format("package is not a Qorva HR release (UpgradeCode {})", props->upgrade_code));
  auto installed = installed_version(port.installer, props->upgrade_code);
  if (!installed)
    return err(fmt::format("{} is not installed through {} on this machine", edition->name,
                           installer_name()));

  // With 1.4.0 installed, a package 1.5.0 is Greater and is installed. A package 1.4.0 is Equal
  // and passes only if the requester runs from the install location. An older one, or one that
  // cannot be ordered, is refused.
  auto order = compare_versions(props->product_version, *installed);
  restart_only = order == VersionOrder::Equal &&
                 runs_from_install_location(requester.exe_path, props->upgrade_code, port.installer);
  if (order != VersionOrder::Greater && !restart_only)
    return err(fmt::format("package {} is not newer than the installed {}", props->product_version,
                           *installed));
  // The empty optional is what marks the job as restart only, and the copy is not needed for that.
  if (restart_only) staged.reset();
  return InstallJob{std::move(guard), std::move(requester), props->product_version,
                    std::move(staged), props->upgrade_code};
}

}  // namespace

// Either folder being unknown counts as no. Both sides are trimmed because an installer may record
// the location with a trailing separator.
bool runs_from_install_location(std::string_view exe_path, const std::string& upgrade_code,
                                const InstallerPort& installer) {
  auto folder = folder_of(exe_path);
  if (!folder) return false;
  auto location = product_install_location(installer, upgrade_code);
  if (!location) return false;
  return same_path(without_trailing_separators(*folder), without_trailing_separators(*location));
}

Response accept_update(std::string package, std::string signature, ClientProcess& requester,
                       const AcceptPort& port) {
  // The lambda moves the package out, so it yields the bytes only once; read_and_check calls its
  // reader a single time.
  PackageReader in_memory = [&]() -> qv::Result<std::string> { return std::move(package); };
  return accept_update(in_memory, std::move(signature), requester, port);
}

Response accept_update(const PackageReader& read_package, std::string signature,
                       ClientProcess& requester, const AcceptPort& port) {
  const std::uint32_t requester_pid = requester.pid();
  // Logs and answers with the same text, so the client's message can be found in the log.
  auto refused = [&](const std::string& why) {
    port.log(fmt::format("install_update: refused: {}", why));
    return Response::failure(why);
  };
  auto sender = check_sender(requester, port);
  if (!sender) {
    (port.log_sender_refusal ? port.log_sender_refusal : port.log)(
        fmt::format("install_update: refused: {}", sender.error()));
    return Response::failure(sender.error());
  }
  auto package = read_and_check(read_package, signature, port);
  if (!package) return refused(package.error());

  // The guard is taken only now, after the client-paced read, and stays held through staging and
  // the version check.
  TakeOutcome taken = TakeOutcome::Taken;
  InstallGuard guard = InstallGuard::take(taken);
  // This outcome is answered without a log line, unlike the other refusals.
  if (taken == TakeOutcome::Installing) return Response::failure("an update is already being installed");
  if (taken == TakeOutcome::Stopping) return refused("the service is stopping");

  bool restart_only = false;
  auto job = stage_and_weigh(std::move(*package), signature, std::move(*sender), guard, port,
                             restart_only);
  // For refusals after the guard was taken: the line is logged first, then the guard is released,
  // so the next update cannot be accepted before this one is recorded as refused.
  auto refuse = [&](const std::string& why) {
    Response reply = refused(why);
    guard.release();
    return reply;
  };
  if (!job) return refuse(job.error());  // the staged copy and the requester are released by now

  const std::string version = job->version;
  if (restart_only)
    port.log(fmt::format("install_update: {} is already installed; restarting pid {} on it", version,
                         requester_pid));
  else
    port.log(fmt::format("install_update: accepted {} from pid {}", version, requester_pid));
  // Stop is reported as not accepted before the job's thread exists, so the job does not begin
  // while Stop is still on offer.
  port.report_running(false);
  if (!port.start_job(*job)) {
    // The job never ran: releasing it deletes the staged copy, closes the requester's handle and
    // gives the flag back.
    InstallJob dropped = std::move(*job);
    (void)dropped;
    return refuse("cannot start the install job");
  }
  // Success means that the job was started, not that the installation has finished.
  return Response::success();
}

}  // namespace qv::helper

#include <thread>

#include "system/helper_log.h"
#include "system/log_limit.h"
#include "update_job.h"
#include "update_sessions.h"

namespace qv::helper {

AcceptPort system_accept_port() {
  AcceptPort port;
  port.verify = [](std::string_view package, std::string_view signature) {
    return verify_package_signature(package, signature);
  };
  port.staging_path = []() -> qv::Result<StagingPlace> {
    auto folder = staging_folder();
    if (!folder) return err(folder.error());
    // The process id and the time in nanoseconds go into the name, which keeps the copies of
    // different requests apart.
    folder->path = join_path(folder->path, staged_file_name(current_process_id(), unix_time_ns()));
    return folder;
  };
  port.stage = stage_package;
  port.installer = system_installer_port();
  port.open_requesting_process = [](ClientProcess& client) -> qv::Result<RequestingProcess> {
    auto r = client.open_requesting();
    // The app is started again for this user after it has exited.
    if (r) remember_session_of(r->pid, r->session_id);
    return r;
  };
  port.app_path = []() -> std::optional<std::string> {
    // The expected path is derived from the helper's own image, so nothing in the request
    // influences it.
    auto own = own_image_path();
    if (!own) return std::nullopt;
    auto folder = folder_of(*own);
    if (!folder) return std::nullopt;
    return join_path(*folder, kAppExeName);
  };
  port.start_job = [](InstallJob& job) {
    try {
      // The thread is detached, so the job has to own everything it uses. The lambda is mutable
      // because the captured job is moved out of it again.
      std::thread([j = std::move(job)]() mutable { run_install_job(std::move(j)); }).detach();
      return true;
    } catch (const std::system_error&) {
      // std::thread throws std::system_error when no thread can be created; the caller gets false
      // instead.
      return false;
    }
  };
  port.report_running = report_running;
  port.log = [](std::string_view m) { helper_log(m); };
  // Static, so that one count serves every port built here and the logger outlives the lambda that
  // uses it.
  static FloodLimitedLog sender_refusals(
      FloodLimitedLog::Clock::now, [](std::string_view m) { helper_log(m); },
      [](std::uint64_t n) {
        return fmt::format("install_update: refused {} more requests that did not come from the "
                           "desktop app (too many to log each)", n);
      });
  port.log_sender_refusal = [](std::string_view m) { sender_refusals.log(m); };
  return port;
}

Response accept_update(const PackageReader& read_package, std::string signature,
                       ClientProcess& requester) {
  // Built on the first request and reused for the later ones.
  static const AcceptPort port = system_accept_port();
  return accept_update(read_package, std::move(signature), requester, port);
}

}  // namespace qv::helper
