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
#include "system/process_lookup.h"
#include "update_installer.h"
#include "update_staging.h"

namespace qv::helper {

// The process that sent the request.
struct RequestingProcess {
  std::string exe_path;     // its executable, as process_image_path gives it
  ProcessHandle handle;     // enough to wait for it and to terminate it
  std::uint32_t session_id = 0;  // Windows: its session; Linux: its real user id
  std::uint32_t pid = 0;
};

// Reads the request's package as the requester (the pipe server's read of its path); the error is
// the refusal text.
using PackageReader = std::function<qv::Result<std::string>()>;

// What an accepted request hands to its install job. The members are released in the order
// staged, version, requester, guard (C++ destroys them bottom up), so the staged file is gone
// and the requester's handle closed before another update can be accepted.
struct InstallJob {
  InstallGuard guard;
  RequestingProcess requester;
  std::string version;                  // the package's version, for log lines
  std::optional<StagedPackage> staged;  // none: the version is installed, only restart the app
};

// What the acceptance needs of the system; the real one is system_accept_port().
struct AcceptPort {
  std::function<qv::Status(std::string_view package, std::string_view signature)> verify;
  // The staging path of this request (folder, helper pid, time).
  std::function<std::string()> staging_path;
  std::function<qv::Status(const std::string& path, std::string_view bytes,
                           std::optional<StagedPackage>& staged, std::string& readback)>
      stage;
  InstallerPort installer;
  std::function<qv::Result<RequestingProcess>(std::uint32_t pid)> open_requesting_process;
  // The desktop app's path beside the helper; none when it cannot be built.
  std::function<std::optional<std::string>()> app_path;
  // Starts the install job on a thread of its own; false (the job given back) when it cannot.
  std::function<bool(InstallJob& job)> start_job;
  std::function<void(bool accept_stop)> report_running;
  // Whether the service has accepted a Stop.
  std::function<bool()> stopping;
  std::function<void(std::string_view)> log;
};

AcceptPort system_accept_port();

// The sender of the request, opened so that it can be waited for and terminated (this OS's).
qv::Result<RequestingProcess> open_requesting_process(std::uint32_t pid);

// Whether the app's folder is the product's install location (trailing separators ignored).
bool runs_from_install_location(std::string_view exe_path, const std::string& upgrade_code,
                                const InstallerPort& installer);

// Serves one `install_update` request. The cheap refusals come first: the installation guard,
// a service that is stopping, a sender other than the desktop app; only then is the package read
// (through `read_package`), checked and staged. The package is released before it returns.
Response accept_update(const PackageReader& read_package, std::string signature,
                       std::uint32_t requester_pid, const AcceptPort& port);
Response accept_update(const PackageReader& read_package, std::string signature,
                       std::uint32_t requester_pid);
// The same for a package already in memory.
Response accept_update(std::string package, std::string signature, std::uint32_t requester_pid,
                       const AcceptPort& port);

}  // namespace qv::helper
