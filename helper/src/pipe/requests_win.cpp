// Windows back end of request serving: the process to terminate is held open from its checks until
// `taskkill` has ended, so that its id cannot be reused in between; the image name comes from
// `tasklist`, the session from ProcessIdToSessionId, termination of the process tree from
// `taskkill /F /T`. Both are started by their full path in the system folder,
// so that nothing on the search path or in the current folder can stand in for them.
#include <windows.h>

#include <fmt/format.h>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "requests.h"
#include "system/process_lookup.h"
#include "system/service_process.h"

namespace qv::helper {

namespace {

std::optional<std::string> system_program(std::wstring_view exe) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  std::wstring path(dir, n);
  if (path.back() != L'\\') path += L'\\';
  path += exe;
  return from_wide(path);
}

std::string start_error(DWORD e) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "program not found";
  return os_error_text(static_cast<int>(e));
}

// Runs a program with its standard output and error captured (input from the null device) and
// waits for it. Only the two handles meant for it are inherited.
qv::Result<std::string> run_captured(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::string line = quote_windows_argument(program);
  for (const auto& a : args) line += " " + quote_windows_argument(a);
  std::wstring exe = to_wide(program), cmd = to_wide(line);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return err(last_os_error());
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);

  HANDLE inherit[2] = {write_end, null_in};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              null_in == INVALID_HANDLE_VALUE ? sizeof(HANDLE)
                                                                              : sizeof inherit,
                                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in == INVALID_HANDLE_VALUE ? nullptr : null_in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = write_end;
  if (have_attrs) si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD start_err = GetLastError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  CloseHandle(write_end);  // the child holds its own copy; EOF comes when it ends
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    CloseHandle(read_end);
    return err(start_error(start_err));
  }
  CloseHandle(pi.hThread);
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(read_end);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  return out;
}

ImageLookup tasklist_image_name(std::uint64_t pid) {
  using O = ImageLookup::Outcome;
  auto tasklist = system_program(L"tasklist.exe");
  if (!tasklist) return {O::Unavailable, last_os_error()};
  auto out = run_captured(*tasklist, {"/FI", fmt::format("PID eq {}", pid), "/FO", "CSV", "/NH"});
  if (!out) return {O::Unavailable, out.error()};
  // Decoded as UTF-8, invalid sequences replaced.
  if (auto name = image_name_from_tasklist(utf32_to_utf8(utf8_to_utf32(*out))))
    return {O::Named, std::move(*name)};
  return {O::NoProcess, {}};
}

qv::Status run_taskkill(std::uint64_t pid) {
  auto taskkill = system_program(L"taskkill.exe");
  if (!taskkill) return err(last_os_error());
  auto code = run_program(*taskkill, {"/F", "/T", "/PID", std::to_string(pid)});
  if (!code) return err(code.error());
  if (*code != 0) return err(fmt::format("taskkill failed (exit Some({}))", *code));
  return {};
}

class HeldTarget final : public KillTarget {
 public:
  HeldTarget(std::uint64_t pid, HANDLE process, std::string open_error)
      : pid_(pid), process_(process), open_error_(std::move(open_error)) {}
  ~HeldTarget() override {
    if (process_) CloseHandle(process_);
  }
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;

  ImageLookup image_name() override {
    if (!process_) return {ImageLookup::Outcome::Unavailable, open_error_};
    return tasklist_image_name(pid_);
  }
  std::optional<std::uint64_t> session() override {
    if (!process_) return std::nullopt;
    return system_session_of(static_cast<std::uint32_t>(pid_));
  }
  qv::Status terminate_tree() override { return run_taskkill(pid_); }

 private:
  std::uint64_t pid_;
  HANDLE process_;
  std::string open_error_;
};

}  // namespace

std::optional<std::uint64_t> system_session_of(std::uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

std::unique_ptr<KillTarget> open_kill_target(std::uint64_t pid) {
  if (pid > 0xFFFFFFFFu) return nullptr;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(pid));
  if (!h) {
    DWORD e = GetLastError();
    if (e == ERROR_INVALID_PARAMETER) return nullptr;  // no process has this id
    return std::make_unique<HeldTarget>(pid, nullptr, os_error_text(static_cast<int>(e)));
  }
  return std::make_unique<HeldTarget>(pid, h, std::string());
}

// `taskkill` reports the missing process with its own exit code.
qv::Status terminate_missing_process(std::uint64_t pid) { return run_taskkill(pid); }

}  // namespace qv::helper
