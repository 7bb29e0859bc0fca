#include "service.h"

#include <fmt/format.h>

#include "qv/unicode.h"
#include "service_control.h"
#include "system/process_lookup.h"
#include "system/service_process.h"

namespace qv::helper {

using namespace std::chrono_literals;

static_assert(kInstallStopWait > kStopWorkWait, "install gives a stop the time it takes to finish its request");

std::string ServiceDefinition::command_line() const {
  return quote_windows_argument(executable) + " " + quote_windows_argument(kServiceRunArgument);
}

std::string normalise_service_command(std::string_view command_line) {
  std::string_view s = qv::trim_white_space(command_line);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  std::size_t at = qv::ascii_lower(s).find(".exe");
  if (at != std::string::npos) s = s.substr(0, at + 4);
  return std::string(s);
}

qv::Status install_service(ServiceManager& scm) {
  if (auto st = scm.open_manager(ServiceAccess::Install); !st) return qv::err("open SCM: " + st.error());
  auto exe = scm.running_executable();
  if (!exe) return qv::err(exe.error());
  if (auto st = scm.check_protected_location(*exe); !st) return qv::err(st.error());
  ServiceDefinition def{*exe};

  if (!scm.open_service(ServiceAccess::Install)) {
    if (auto st = scm.create_service(def); !st) return qv::err("create service: " + st.error());
    scm.set_description(kServiceDisplayName);
    if (auto st = scm.start_service(); !st) return qv::err("start service: " + st.error());
    scm.log("install: service created + started");
    return {};
  }

  auto registered = scm.registered_executable();
  if (!registered) return qv::err("read service config: " + registered.error());
  if (!same_path(*registered, *exe)) {
    if (auto st = scm.change_config(def); !st) return qv::err("change service config: " + st.error());
    scm.log(fmt::format("install: service moved from {} to {}", *registered, *exe));
  }

  if (scm.update_in_progress()) {
    // The running helper hands the service over itself once its installation is done.
    (void)scm.start_service();
    scm.log("install: an update is installing; the running helper hands over when it is done");
    return {};
  }

  // A stop lets the request in service finish first, so it is waited for a while longer than
  // that may take. A service still running then is started anyway, as one whose state cannot be
  // read is: the start tells whether it runs, and the log and the error say the stop was not seen.
  std::string not_stopped;
  if (std::optional<bool> stopped = scm.is_stopped(); stopped != std::optional<bool>(true)) {
    scm.send_stop();
    for (auto waited = 0ms;; waited += kInstallStopPoll) {
      stopped = scm.is_stopped();
      if (stopped == std::optional<bool>(true) || waited >= kInstallStopWait) break;
      scm.pause(kInstallStopPoll);
    }
    if (stopped == std::optional<bool>(false)) {
      not_stopped = fmt::format("the service did not stop within {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(kInstallStopWait).count());
      scm.log("install: " + not_stopped + "; starting it anyway");
    }
  }
  if (auto st = scm.start_service(); !st)
    return qv::err("start service: " + st.error() + (not_stopped.empty() ? "" : " (" + not_stopped + ")"));
  scm.log("install: service restarted on this install's helper");
  return {};
}

qv::Status uninstall_service(ServiceManager& scm) {
  if (auto st = scm.open_manager(ServiceAccess::Uninstall); !st) return qv::err(st.error());
  if (auto st = scm.open_service(ServiceAccess::Uninstall); !st) return qv::err("open service: " + st.error());
  auto exe = scm.running_executable();
  if (!exe) return qv::err(exe.error());
  // A configuration that cannot be read counts as this executable's.
  if (auto registered = scm.registered_executable(); registered && !same_path(*registered, *exe)) {
    scm.log(fmt::format("uninstall: left the helper at {}", *registered));
    return {};
  }
  if (scm.is_stopped() == std::optional<bool>(false)) {
    scm.send_stop();
    scm.pause(500ms);
  }
  if (auto st = scm.delete_service(); !st) return qv::err("delete service: " + st.error());
  scm.log("uninstall: service deleted");
  return {};
}

qv::Status install_service() { return install_service(*system_service_manager()); }
qv::Status uninstall_service() { return uninstall_service(*system_service_manager()); }

}  // namespace qv::helper
