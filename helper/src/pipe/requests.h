// Serving `kill` and `write_hosts` for the desktop app: the sender check, process termination
// guarded by the protected list, and the hand-over of the hosts rewrite.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/helper_protocol.h"
#include "qv/result.h"

namespace qv::helper {

// Image names (lower case, without ".exe") that `kill` never terminates: the helper and the
// product's programs, the processes whose loss takes the session or the machine down, and (on
// Windows) the agents of common security software.
std::span<const std::string_view> protected_process_names();

// Whether an image name stands in the protected list: White_Space trimmed from both ends, full
// Unicode lower case, one ".exe" ending removed, then compared exactly.
bool is_protected_image(std::string_view image_name);

// What looking up a process's image name found.
struct ImageLookup {
  enum class Outcome {
    Named,        // `text` is the name as the lookup gave it
    NoProcess,    // the lookup ran and named no process
    Unavailable,  // the lookup could not run; `text` says why
  };
  Outcome outcome = Outcome::NoProcess;
  std::string text;
};

// The image name in the output of `tasklist /FI "PID eq N" /FO CSV /NH`: the text between the
// first two double quotes of the first line holding a comma; none when there is no such line, no
// quote or an empty name (a line with one quote gives what follows it).
std::optional<std::string> image_name_from_tasklist(std::string_view output);

// What serving a request needs of the system; the real one is system_request_port().
struct RequestPort {
  // The executable of a process, as process_image_path_of gives it.
  std::function<std::optional<std::string>(std::uint32_t pid)> process_image_path;
  // The helper's own executable.
  std::function<std::optional<std::string>()> own_image_path;
  // The image name of the process to terminate (Windows: tasklist; Linux: /proc).
  std::function<ImageLookup(std::uint64_t pid)> image_name;
  // Terminates the process and its child processes (Windows: taskkill /F /T; Linux: SIGKILL
  // down the child tree). The error is the reply's text.
  std::function<qv::Status(std::uint64_t pid)> terminate_tree;
  // The hosts block rewrite of a `write_hosts` request.
  std::function<qv::Status(const std::vector<std::string>& domains)> rewrite_hosts;
};

RequestPort system_request_port();

// The back ends of this OS, which system_request_port() uses.
ImageLookup system_image_name(std::uint64_t pid);
qv::Status terminate_process_tree(std::uint64_t pid);

// Whether `requester_pid` runs the desktop app beside the helper: its executable is the
// same_path as the helper's own folder joined with the app's file name.
qv::Status requester_is_app(std::uint32_t requester_pid, const RequestPort& port);

// Terminates `pid` and its child processes unless it is 0, protected, or its image name cannot
// be learnt because the lookup cannot run.
qv::Status kill_process(std::uint64_t pid, const RequestPort& port);

// Serves one request for the process `requester_pid`; always gives a Response. `kill` and
// `write_hosts` are served only for the desktop app. Writes nothing to the log.
Response handle_request(const Request& request, std::uint32_t requester_pid,
                        const RequestPort& port);
Response handle_request(const Request& request, std::uint32_t requester_pid);

}  // namespace qv::helper
