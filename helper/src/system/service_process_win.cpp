/*
 * Runs a program as a child process and reads environment variables, converting between UTF-8 and
 * the UTF-16 that Windows calls take. run_program builds one quoted command line, creates the
 * process, waits for it without a limit and returns its exit code.
 */
#include <windows.h>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "service_process.h"
#include "service_winsec.h"

namespace qv::helper {

qv::Result<int> run_program(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  std::wstring exe = qv::to_wide(program);
  std::string line = quote_windows_argument(program);
  // Windows passes arguments as a single string, so each one is quoted separately to stay one
  // argument for the child.
  for (const auto& a : args) line += " " + quote_windows_argument(a);
  std::wstring cmd = qv::to_wide(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE null_out = INVALID_HANDLE_VALUE;
  if (quiet) {
    // TRUE makes the handle inheritable; without it the child could not write to the null device.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = si.hStdError = null_out;
  }
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, quiet ? TRUE : FALSE, 0, nullptr,
                                nullptr, &si, &pi);
  // The error is saved before CloseHandle, which could overwrite it.
  DWORD e = GetLastError();
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!started) {
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return qv::err("program not found");
    return qv::err(qv::os_error_text(static_cast<int>(e)));
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace qv::helper

namespace qv::helper {

std::optional<std::string> env_text(const char* name) {
  std::wstring wname = qv::to_wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  // The first call counts the closing NUL and the second does not, so resizing drops it. For "abc"
  // the counts are 4 and 3.
  v.resize(n);
  if (!is_valid_utf16(v)) return std::nullopt;
  return qv::from_wide(v);
}

}  // namespace qv::helper
