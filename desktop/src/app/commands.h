// The native command table of qorva-desktop: the 28 commands the web interface invokes by name
// with a JSON object of arguments, and their dispatch. The application shell calls
// dispatch_command on its main thread for every admitted call not addressed to its own
// facilities.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "invocation.h"
#include "monitoring/monitoring.h"
#include "qv/json.h"
#include "qv/result.h"

namespace qv::desktop {

// The log target of the start-up and command module (and the idle window waker).
inline constexpr std::string_view kAppLibTarget = "app_lib";

// Runs the command named by `invocation`. True when the name is one of the 28 (byte for byte):
// the call is then answered by the command, later by the thread of install_update_silently or
// refresh_auth_context, or not at all by restart_app. False for any other name: nothing is
// answered and the shell answers command_not_found_text itself.
bool dispatch_command(const AppHandlePtr& app, Invocation invocation);

// The names of the 28 commands, in table order.
const std::vector<std::string_view>& command_names();

// What the command bodies need of the operating system and the helper.
struct CommandPorts {
  std::function<HelperOutcome(std::uint64_t pid)> helper_kill;
  // Runs `taskkill /F /T /PID pid` (on Linux: kills the process tree) and waits; its exit code,
  // or the system's error text when it cannot be started.
  std::function<Result<int>(std::uint64_t pid)> run_taskkill;
  // Hands an already-checked address to the system's default handler, without waiting.
  std::function<Status(const std::string& url)> open_url;
};
// The real ports (OS back end in commands_win.cpp / commands_linux.cpp).
const CommandPorts& system_command_ports();

// dispatch_command with the given ports.
bool dispatch_command_with(const CommandPorts& ports, const AppHandlePtr& app,
                           Invocation invocation);

// Whether open_external_url may hand `url` to the system: only http, https, mailto and tel.
Status check_external_url(std::string_view url);

// The OS's own parts of the real ports.
Result<int> system_run_taskkill(std::uint64_t pid);
Status system_open_url(const std::string& url);

}  // namespace qv::desktop
