/*
 * Opens the requesting process on Windows and reads its image path and session id.
 */
#include <windows.h>

#include <fmt/format.h>

#include "update_accept.h"

namespace qv::helper {

qv::Result<RequestingProcess> open_requesting_process(std::uint32_t pid) {
  // SYNCHRONIZE allows waiting for the process to exit, the limited query right is enough to read
  // its image path, and PROCESS_TERMINATE allows ending it.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  if (!h) return err(fmt::format("open the requesting process {} ({})", pid, GetLastError()));
  ProcessHandle handle(reinterpret_cast<std::intptr_t>(h));
  auto exe = process_image_path(h);
  if (!exe) return err(fmt::format("read the requesting process's path ({})", GetLastError()));
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session))
    return err(fmt::format("read the requesting process's session ({})", GetLastError()));
  return RequestingProcess{*exe, std::move(handle), session, pid};
}

}  // namespace qv::helper
