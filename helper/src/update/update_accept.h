// Accepting an `install_update` request: the package is checked, staged as the helper's own copy
// and checked again, its edition and version are weighed against the installed product, the
// sender must be the desktop app beside the helper, and one install job is started. At most one
// update is accepted at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/helper_protocol.h"
#include "qv/result.h"
#include "service/service_control.h"
#include "system/client_process.h"
#include "system/process_lookup.h"
#include "update_installer.h"
#include "update_staging.h"

namespace qv::helper {

// Reads the request's package as the requester (the pipe server's read of its path); the error is
// the refusal text.
using PackageReader = std::function<qv::Result<std::string>()>;

// What an accepted request hands to its install job. The members are released in the order
// staged, version, requester, guard (C++ destroys them bottom up), so the staged file is gone
// and the requester's handle closed before another update can be accepted.
struct InstallJob {
  InstallGuard guard;
  RequestingProcess requester;
  std::string version;                  // the package's version
  std::optional<StagedPackage> staged;  // none: the version is installed, only restart the app
  std::string upgrade_code;             // the package's edition, to read the installed version again
};

// What the acceptance needs of the system; the real one is system_accept_port().
struct AcceptPort {
  std::function<qv::Status(std::string_view package, std::string_view signature)> verify;
  // The staging path of this request (folder, helper pid, time) with the hold on its folders;
  // the error ("stage …") refuses the request.
  std::function<qv::Result<StagingPlace>()> staging_path;
  std::function<qv::Status(const std::string& path, std::string_view bytes,
                           std::optional<StagedPackage>& staged, std::string& readback)>
      stage;
  InstallerPort installer;
  std::function<qv::Result<RequestingProcess>(ClientProcess& client)> open_requesting_process;
  // The desktop app's path beside the helper; none when it cannot be built.
  std::function<std::optional<std::string>()> app_path;
  // Starts the install job on a thread of its own; false (the job given back) when it cannot.
  std::function<bool(InstallJob& job)> start_job;
  std::function<void(bool accept_stop)> report_running;
  std::function<void(std::string_view)> log;
  // The refusals of a sender that is not known to be the desktop app, which any local account
  // can cause at will: limited in number (FloodLimitedLog). Unset: `log`.
  std::function<void(std::string_view)> log_sender_refusal;
};

AcceptPort system_accept_port();

// Whether the app's folder is the product's install location (trailing separators ignored).
bool runs_from_install_location(std::string_view exe_path, const std::string& upgrade_code,
                                const InstallerPort& installer);

// Serves one `install_update` request for the process that connected. The sender is checked
// first (it must be the desktop app); then the package is read (through `read_package`, which
// bounds the read in time) and checked, all before the installation guard is taken, so a slow
// read never keeps Stop or another update waiting; only then is it staged. The package is
// released before it returns.
Response accept_update(const PackageReader& read_package, std::string signature,
                       ClientProcess& requester, const AcceptPort& port);
Response accept_update(const PackageReader& read_package, std::string signature,
                       ClientProcess& requester);
// The same for a package already in memory.
Response accept_update(std::string package, std::string signature, ClientProcess& requester,
                       const AcceptPort& port);

}  // namespace qv::helper
