/*
 * Starts the app on a user's desktop by borrowing the token of that user's session. The token
 * yields the environment block, both go into CreateProcessAsUserW, and both are released before
 * the result is examined. No state is kept between calls.
 */
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include "qv/utf.h"
#include "system/process_lookup.h"
#include "update_sessions.h"

namespace qv::helper {

void remember_session_of(std::uint32_t, std::uint32_t) {}

std::optional<std::uint32_t> console_session() {
  DWORD s = WTSGetActiveConsoleSessionId();
  // This value means that no session is attached to the console, as can happen during a switch of
  // users.
  if (s == 0xFFFFFFFF) return std::nullopt;
  return s;
}

qv::Status start_app_as_session_user(const std::string& app_path, std::uint32_t session) {
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token))
    return err(fmt::format("no signed-in user in session {} ({})", session, GetLastError()));
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    // The error code is saved first because CloseHandle may overwrite it.
    DWORD e = GetLastError();
    CloseHandle(token);
    return err(fmt::format("build the user's environment ({})", e));
  }
  std::wstring application = to_wide(app_path);
  // The quotes keep a path with spaces together as the program's first argument.
  std::wstring command = L"\"" + application + L"\"";
  std::optional<std::wstring> folder;
  if (auto f = folder_of(app_path)) {
    std::string dir(*f);
    if (dir.size() == 2 && dir[1] == ':') dir += '\\';  // a drive's root keeps its backslash
    folder = to_wide(dir);
  }
  // lpDesktop is a non-const pointer, so the name lives in a writable string that outlasts the
  // call.
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessAsUserW(token, application.c_str(), command.data(), nullptr, nullptr, FALSE,
                                 CREATE_UNICODE_ENVIRONMENT, environment,
                                 folder ? folder->c_str() : nullptr, &si, &pi);
  // Read before the two clean-up calls, which could replace it; it has meaning only if ok is
  // false.
  DWORD e = GetLastError();
  DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  if (!ok) return err(fmt::format("start {} ({})", app_path, e));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace qv::helper
