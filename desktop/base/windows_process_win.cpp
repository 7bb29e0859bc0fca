#include <windows.h>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "windows_process.h"

namespace qv::desktop {

Result<int> run_and_wait(const std::string& exe, const std::string& cmdline, unsigned long creation_flags) {
  std::wstring program = to_wide(exe), line = to_wide(cmdline);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, creation_flags, nullptr, nullptr, &si,
                      &pi))
    return err(last_os_error());
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  BOOL got = GetExitCodeProcess(pi.hProcess, &code);
  std::string failure = got ? std::string() : last_os_error();
  CloseHandle(pi.hProcess);
  if (!got) return err(failure);
  return static_cast<int>(code);
}

}  // namespace qv::desktop
