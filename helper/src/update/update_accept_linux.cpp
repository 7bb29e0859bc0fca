/*
 * Opens the requesting process on Linux as a pidfd and reads its executable path and real user id,
 * the latter filling the session field.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qv/os_error.h"
#include "system/process_lookup_linux.h"
#include "update_accept.h"

namespace qv::helper {


qv::Result<RequestingProcess> open_requesting_process(std::uint32_t pid) {
  // The pidfd keeps denoting this process even if its number is reused later, so it is opened
  // before the lookups by pid.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0)
    return err(fmt::format("open the requesting process {} ({})", pid, last_os_error_code()));
  ProcessHandle handle(fd);
  auto exe = process_image_path_of(pid);
  if (!exe) return err(fmt::format("read the requesting process's path ({})", last_os_error_code()));
  auto uid = real_uid(pid);
  if (!uid) return err(fmt::format("read the requesting process's session ({})", last_os_error_code()));
  return RequestingProcess{*exe, std::move(handle), *uid, pid};
}

}  // namespace qv::helper
