// The process at the other end of a pipe connection, held from the moment it connected (Linux: a
// pidfd and its /proc folder, checked against the socket's peer credentials; Windows: a process
// handle opened at connection, its account compared with the pipe client's token), so that every
// check of a request is made on that process and never on whatever later holds its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qv/result.h"
#include "system/process_lookup.h"

namespace qv::helper {

// The process that sent an update request, as its install job needs it.
struct RequestingProcess {
  std::string exe_path;     // its executable, as process_image_path gives it
  ProcessHandle handle;     // enough to wait for it and to terminate it
  std::uint32_t session_id = 0;  // Windows: its session; Linux: its real user id
  std::uint32_t pid = 0;
};

class ClientProcess {
 public:
  virtual ~ClientProcess() = default;
  // The id it had when it connected.
  virtual std::uint32_t pid() const = 0;
  // Its executable (as process_image_path_of gives it); none once it has ended.
  virtual std::optional<std::string> image_path() = 0;
  // The session it belongs to (Windows: its session id; Linux: its login uid, or its real uid
  // where none is recorded); none once it has ended.
  virtual std::optional<std::uint64_t> session() = 0;
  // A handle of its own for the install job. Errors: "open the requesting process {pid} ({code})",
  // "read the requesting process's path ({code})", "read the requesting process's session ({code})".
  virtual qv::Result<RequestingProcess> open_requesting() = 0;
  // The account whose share of the pipe's reading slots its connections count against (Linux:
  // the owner of its user namespace, see account_of_peer), as read when it connected; none when
  // it could not be told.
  virtual std::optional<std::uint32_t> share_account() const { return std::nullopt; }
};

}  // namespace qv::helper
