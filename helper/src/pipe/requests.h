// Serving `kill` and `write_hosts` for the desktop app: the sender check, process termination
// guarded by the protected list, and the hand-over of the hosts rewrite.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/helper_protocol.h"
#include "qv/result.h"
#include "system/client_process.h"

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

// A process that `kill` may terminate, held open from its checks until its termination has
// ended, so that its id cannot come to name another process in between (Linux: a pidfd of
// /proc/PID; Windows: a process handle).
class KillTarget {
 public:
  virtual ~KillTarget() = default;
  // Its image name (Windows: tasklist; Linux: /proc).
  virtual ImageLookup image_name() = 0;
  // The session it belongs to (see RequestPort::session_of); none when it cannot be read.
  virtual std::optional<std::uint64_t> session() = 0;
  // Terminates it and its child processes (Windows: taskkill /F /T; Linux: SIGKILL through the
  // pidfd, then down the child tree). The error is the reply's text.
  virtual qv::Status terminate_tree() = 0;
};

// What serving a request needs of the system; the real one is system_request_port().
struct RequestPort {
  // The helper's own executable.
  std::function<std::optional<std::string>()> own_image_path;
  // Opens the process to terminate; none when no process has the id (`kill` then reports the
  // termination's own failure through `terminate_missing`).
  std::function<std::unique_ptr<KillTarget>(std::uint64_t pid)> open_target;
  // The reply to a `kill` of an id that no process has.
  std::function<qv::Status(std::uint64_t pid)> terminate_missing;
  // The hosts block rewrite of a `write_hosts` request.
  std::function<qv::Status(const std::vector<std::string>& domains)> rewrite_hosts;
};

RequestPort system_request_port();

// The back ends of this OS, which system_request_port() uses.
std::optional<std::uint64_t> system_session_of(std::uint32_t pid);
std::unique_ptr<KillTarget> open_kill_target(std::uint64_t pid);

// The process at the other end of a connection, held from now on: Linux, the connected socket's
// peer (its pidfd, checked against SO_PEERCRED); Windows, the connected pipe instance's client
// (its process handle; the account is compared with the client's token when it is first asked
// for, since a pipe lends its client's token only once the client has written). Whatever cannot
// be held names no executable and no session.
std::unique_ptr<ClientProcess> hold_connected_client(std::intptr_t connection);
qv::Status terminate_missing_process(std::uint64_t pid);

#ifndef _WIN32
// The session of a Linux process from its /proc files: the login uid when one is recorded (the
// file exists and does not hold 4294967295), else the real uid of the "Uid:" line of `status`.
std::optional<std::uint64_t> session_from_proc(const std::optional<std::string>& loginuid,
                                               std::string_view status);
#endif

// Whether the requester runs the desktop app beside the helper: its executable is the same_path
// as the helper's own folder joined with the app's file name.
qv::Status requester_is_app(ClientProcess& requester, const RequestPort& port);

// Terminates `pid` and its child processes for the requester unless it is 0, protected, its
// image name cannot be learnt because the lookup cannot run, or it belongs to another session
// than the requester's.
qv::Status kill_process(std::uint64_t pid, ClientProcess& requester, const RequestPort& port);

// Serves one request for the process that connected; always gives a Response. `kill` and
// `write_hosts` are served only for the desktop app. Writes nothing to the log.
Response handle_request(const Request& request, ClientProcess& requester, const RequestPort& port);
Response handle_request(const Request& request, ClientProcess& requester);

}  // namespace qv::helper
