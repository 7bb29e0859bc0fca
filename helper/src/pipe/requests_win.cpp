// Windows back end of request serving: the process to terminate is held open from its checks until
// `taskkill` has ended, so that its id cannot be reused in between; the image name comes from
// `tasklist`, the session from ProcessIdToSessionId, termination of the process tree from
// `taskkill /F /T`. Both are started by their full path in the system folder,
// so that nothing on the search path or in the current folder can stand in for them.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "requests.h"
#include "system/process_lookup.h"
#include "system/helper_log.h"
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

// The account (user SID) of a token; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE token) {
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (!n || !GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  auto* p = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(p, p + GetLengthSid(sid));
}

// The client of a connected pipe instance, held by a process handle opened at connection, so its
// id cannot name another process while the request is served. Before it is used it must run as
// the account whose token the pipe lends: a client that ended before the handle was opened, and
// whose id another account's process took, is not taken for it.
class HeldPipeClient final : public ClientProcess {
 public:
  explicit HeldPipeClient(HANDLE pipe) : pipe_(pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return;
    pid_ = pid;
    process_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    if (!process_) error_ = GetLastError();
  }
  ~HeldPipeClient() override {
    if (process_) CloseHandle(process_);
  }
  HeldPipeClient(const HeldPipeClient&) = delete;
  HeldPipeClient& operator=(const HeldPipeClient&) = delete;

  bool identified() const { return pid_ != 0; }
  std::uint32_t pid() const override { return pid_; }
  std::optional<std::string> image_path() override {
    if (!verified()) return std::nullopt;
    return process_image_path(process_);
  }
  std::optional<std::uint64_t> session() override {
    if (!verified()) return std::nullopt;
    return system_session_of(pid_);
  }
  qv::Result<RequestingProcess> open_requesting() override {
    HANDLE dup = nullptr;
    if (!verified() || !DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &dup, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS))
      return err(fmt::format("open the requesting process {} ({})", pid_, process_ ? GetLastError() : error_));
    ProcessHandle handle(reinterpret_cast<std::intptr_t>(dup));
    auto exe = process_image_path(process_);
    if (!exe) return err(fmt::format("read the requesting process's path ({})", GetLastError()));
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid_, &session))
      return err(fmt::format("read the requesting process's session ({})", GetLastError()));
    return RequestingProcess{*exe, std::move(handle), session, pid_};
  }

 private:
  bool verified() {
    if (!checked_) {
      checked_ = true;
      if (process_ && !same_account()) {
        CloseHandle(process_);
        process_ = nullptr;
        error_ = ERROR_INVALID_PARAMETER;  // as for an id that no process has
      }
    }
    return process_ != nullptr;
  }

  bool same_account() {
    if (!ImpersonateNamedPipeClient(pipe_)) return false;
    HANDLE lent = nullptr;
    BOOL got = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &lent);
    if (!RevertToSelf()) {
      helper_log("pipe: RevertToSelf failed; exiting");
      std::_Exit(1);
    }
    if (!got) return false;
    std::vector<unsigned char> client = token_user(lent);
    CloseHandle(lent);
    HANDLE own = nullptr;
    if (!OpenProcessToken(process_, TOKEN_QUERY, &own)) return false;
    std::vector<unsigned char> running = token_user(own);
    CloseHandle(own);
    return !client.empty() && client == running;
  }

  HANDLE pipe_;
  std::uint32_t pid_ = 0;
  HANDLE process_ = nullptr;
  DWORD error_ = ERROR_INVALID_PARAMETER;
  bool checked_ = false;
};

}  // namespace

std::unique_ptr<ClientProcess> hold_connected_client(std::intptr_t connection) {
  auto client = std::make_unique<HeldPipeClient>(reinterpret_cast<HANDLE>(connection));
  if (!client->identified()) return nullptr;
  return client;
}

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
