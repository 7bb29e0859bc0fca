// Registration of the helper as the service `QorvaHelper`: the bodies of the command-line modes
// `install` and `uninstall`. The algorithms are portable and drive a ServiceManager: the service
// control manager on Windows, a systemd unit and systemctl on Linux.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::helper {

inline constexpr std::string_view kServiceName = "QorvaHelper";
inline constexpr std::string_view kServiceDisplayName = "Qorva HR Privileged Helper";
// The one launch argument the registration gives the executable.
inline constexpr std::string_view kServiceRunArgument = "run";

// How long `install` waits for the running service to stop before it starts it again: longer
// than a stop lets the request in service finish (kStopWorkWait), polling at kInstallStopPoll.
inline constexpr std::chrono::milliseconds kInstallStopWait{30000};
inline constexpr std::chrono::milliseconds kInstallStopPoll{250};

// The registration that `install` creates or corrects.
struct ServiceDefinition {
  std::string executable;  // full path of the running executable
  // The executable, quoted when needed, a blank and `run` (Windows quoting rules).
  std::string command_line() const;
};

// Which rights a mode asks the service manager for.
enum class ServiceAccess { Install, Uninstall };

// One session with the system's service manager; every handle it opened is closed when it is
// destroyed, the service's before the manager's.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual qv::Status open_manager(ServiceAccess access) = 0;
  // The full path of the running executable; the error is the system's description.
  virtual qv::Result<std::string> running_executable() = 0;
  // Refuses an executable that accounts other than SYSTEM and Administrators (root) could change,
  // file or folder: the service would run it with full rights.
  virtual qv::Status check_protected_location(const std::string& executable) = 0;
  virtual qv::Status open_service(ServiceAccess access) = 0;
  virtual qv::Status create_service(const ServiceDefinition& def) = 0;
  virtual void set_description(std::string_view text) = 0;  // failure ignored
  virtual qv::Status start_service() = 0;
  // The registered executable, normalised out of the registered command line.
  virtual qv::Result<std::string> registered_executable() = 0;
  virtual qv::Status change_config(const ServiceDefinition& def) = 0;
  // Whether the service is stopped; none when its state cannot be read.
  virtual std::optional<bool> is_stopped() = 0;
  virtual void send_stop() = 0;  // outcome ignored
  virtual qv::Status delete_service() = 0;
  virtual void pause(std::chrono::milliseconds how_long) = 0;
  virtual bool update_in_progress() = 0;
  virtual void log(std::string_view message) = 0;
};

std::unique_ptr<ServiceManager> system_service_manager();

qv::Status install_service(ServiceManager& scm);
qv::Status uninstall_service(ServiceManager& scm);
qv::Status install_service();
qv::Status uninstall_service();

// The executable path out of a registered command line: trimmed, leading double quotes removed,
// cut after the first ".exe" (ASCII case ignored); the whole text when there is none.
std::string normalise_service_command(std::string_view command_line);

}  // namespace qv::helper
