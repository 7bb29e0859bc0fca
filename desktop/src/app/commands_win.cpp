// The command bodies' Windows back end: the shell's open operation for addresses and
// `taskkill.exe` from the system folder.
#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "commands.h"
#include "qv/os_error.h"
#include "qv/utf.h"

namespace qv::desktop {

Result<int> system_run_taskkill(std::uint64_t pid) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return err(last_os_error());
  std::wstring exe = std::wstring(sys, n) + L"\\taskkill.exe";
  std::wstring cmdline = L"\"" + exe + L"\" /F /T /PID " + std::to_wstring(pid);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi))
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

Status system_open_url(const std::string& url) {
  std::wstring wide = to_wide(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return err(last_os_error());
  return {};
}

}  // namespace qv::desktop
