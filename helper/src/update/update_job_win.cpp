/*
 * Waits for and ends app processes, reads the clock, runs msiexec and starts the installed helper
 * again, as the install job asks. Running the installer blocks until it exits and gives back its
 * exit code, while the hand-over returns as soon as the new process exists. Both pass the program
 * path separately from a command line built by the same function, and report a failed start as the
 * system's error text.
 */
#include <windows.h>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "system/service_process.h"
#include "update_job.h"
#include "update_staging.h"

namespace qv::helper {

// An invalid handle counts as ended. So does a failed wait, since only a timeout gives false, and
// the job then goes on instead of terminating the process.
bool wait_for_process(const ProcessHandle& process, std::chrono::milliseconds limit) {
  if (!process.valid()) return true;
  return WaitForSingleObject(reinterpret_cast<HANDLE>(process.native()),
                             static_cast<DWORD>(limit.count())) != WAIT_TIMEOUT;
}

// Termination is only begun when the call returns, which is why the job waits on the handle
// afterwards.
void terminate_process(const ProcessHandle& process) {
  if (process.valid()) TerminateProcess(reinterpret_cast<HANDLE>(process.native()), 1);
}

std::uint64_t filetime_now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  // Joins the two halves into one count that can be compared with AppProcess::created: high 1 and
  // low 5 give 4294967301.
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

namespace {

// The command line: the program in quotes, then each argument, quoted when it holds a blank.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  // An argument such as C:\My Files\p.msi gets quotes, while /quiet goes in as it is.
  std::string line = "\"" + program + "\"";
  for (const std::string& a : args) {
    line += ' ';
    if (a.find_first_of(" \t") != std::string::npos)
      line += "\"" + a + "\"";
    else
      line += a;
  }
  return to_wide(line);
}

}  // namespace

qv::Result<int> run_system_installer(const std::string& package, const std::string& log_path) {
  std::string program = msiexec_path(env_text("SystemRoot"));
  std::wstring wprogram = to_wide(program);
  // Kept in a variable of its own because CreateProcessW needs a command line buffer it may write
  // to.
  std::wstring cmd = command_line(program, msiexec_arguments(package, log_path));
  // msiexec writes into the file the helper made new here, so nothing planted at the name is
  // followed or overwritten.
  if (qv::Status made = create_installer_log(log_path); !made) return err(made.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return err(last_os_error());
  CloseHandle(pi.hThread);
  DWORD code = 0;
  // The exit code is final only after the process has ended, so it is read after the wait, which
  // has no time limit.
  bool ok = WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_FAILED && GetExitCodeProcess(pi.hProcess, &code);
  // The error text is taken before CloseHandle, which could change the last error.
  std::string why = ok ? std::string() : last_os_error();
  CloseHandle(pi.hProcess);
  if (!ok) return err(why);
  // A nonzero code is still a result here, not an error; installer_succeeded judges it, and 3010
  // passes.
  return static_cast<int>(code);
}

std::optional<std::string> hand_over_executable() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut and the buffer size is returned, so n equal to the size means
  // an incomplete path.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return from_wide(std::wstring_view(buf.data(), n));
}

// The Windows package runs no `install` of its own: no other installation leaves the service to
// the running helper for the job to hand over.
bool helper_file_replaced() { return false; }

qv::Status start_helper_hand_over(const std::string& exe) {
  // The TRUE makes the NUL handle inheritable, which the child needs to use it as its standard
  // handles.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  std::wstring wexe = to_wide(exe);
  std::wstring cmd = command_line(exe, {"install"});
  // Handles are inherited only if NUL was opened; otherwise the helper is started without them.
  BOOL started = CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, nul != INVALID_HANDLE_VALUE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  std::string why = started ? std::string() : last_os_error();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return err(why);
  // Closing these handles does not end the helper, which runs on by itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace qv::helper
