// The command bodies' Windows back end: the shell's open operation for addresses and
// `taskkill.exe` from the system folder.
#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "commands.h"
#include "qv/os_error.h"
#include "qv/utf.h"
#include "windows_process.h"

namespace qv::desktop {

Result<int> system_run_taskkill(std::uint64_t pid) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return err(last_os_error());
  std::wstring exe = std::wstring(sys, n) + L"\\taskkill.exe";
  std::wstring cmdline = L"\"" + exe + L"\" /F /T /PID " + std::to_wstring(pid);
  return run_and_wait(from_wide(exe), from_wide(cmdline), CREATE_NO_WINDOW);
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
