// Windows back end of the pipe server: one instance of \\.\pipe\qorva_helper, held for the life of
// the helper.
//
// The instance is created as the first (and only) instance of the name, with an access list that
// lets authenticated users read and write but not create instances, and it is never closed: each
// client is disconnected and the same instance waits for the next, so the name is never free for
// another program to take, and a client that finds it busy waits for its turn. Clients get a deadline: a watchdog thread disconnects an instance whose
// client has not delivered its request, or not taken its reply, in time, which ends the blocked
// read, write or flush on the server's thread.
#include <windows.h>

#include <sddl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pipe_server.h"
#include "qv/os_error.h"
#include "qv/utf.h"
#include "requests.h"
#include "system/helper_log.h"

namespace qv::helper {

namespace {

using Clock = std::chrono::steady_clock;

// LocalSystem and Administrators: full access. Authenticated Users: FILE_GENERIC_READ and
// FILE_GENERIC_WRITE without FILE_APPEND_DATA, which on a pipe is the right to create an instance.
constexpr wchar_t kPipeSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x0012019b;;;AU)";
constexpr DWORD kPipeBuffer = 65536;

// Disconnects the armed instance when its deadline passes.
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* w = new Watchdog();  // lives as long as the process, like its thread
    return *w;
  }

  void arm(HANDLE pipe, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(m_);
    pipe_ = pipe;
    deadline_ = deadline;
    fired_ = false;
    cv_.notify_all();
  }

  // Whether the deadline struck while armed.
  bool disarm() {
    std::lock_guard<std::mutex> lock(m_);
    pipe_ = nullptr;
    return fired_;
  }

 private:
  Watchdog() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (!pipe_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && pipe_ &&
          Clock::now() >= deadline_) {
        fired_ = true;
        CancelIoEx(pipe_, nullptr);
        DisconnectNamedPipe(pipe_);
        pipe_ = nullptr;
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  HANDLE pipe_ = nullptr;
  Clock::time_point deadline_{};
  bool fired_ = false;
};

// Opens a package for reading as whoever the calling thread is now. Only a file on a disk
// counts: a pipe or device named as the package could keep the read waiting for ever.
qv::Result<HANDLE> open_package(const std::string& path) {
  std::wstring w = to_wide(path);
  HANDLE f = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return err(last_os_error());
  if (GetFileType(f) != FILE_TYPE_DISK) {
    CloseHandle(f);
    return err(os_error_text(ERROR_NOT_SUPPORTED));
  }
  return f;
}

// The token the pipe lent for its client, taken on whichever thread reads the package.
class TokenFileAccess final : public ClientFileAccess {
 public:
  explicit TokenFileAccess(HANDLE token) : token_(token) {}
  ~TokenFileAccess() override { CloseHandle(token_); }
  TokenFileAccess(const TokenFileAccess&) = delete;
  TokenFileAccess& operator=(const TokenFileAccess&) = delete;

  bool impersonate() override { return SetThreadToken(nullptr, token_) != 0; }

  qv::Result<std::uint64_t> file_size(const std::string& path) override {
    auto file = open_package(path);
    if (!file) return err(file.error());
    LARGE_INTEGER size{};
    BOOL ok = GetFileSizeEx(*file, &size);
    DWORD e = GetLastError();
    CloseHandle(*file);
    if (!ok) return err(os_error_text(static_cast<int>(e)));
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  qv::Result<std::string> read_file(const std::string& path, std::uint64_t limit) override {
    auto file = open_package(path);
    if (!file) return err(file.error());
    struct Closer {
      HANDLE h;
      ~Closer() { CloseHandle(h); }
    } closer{*file};
    std::string out;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(*file, &size) && size.QuadPart > 0)
      out.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(size.QuadPart), limit)));
    std::vector<char> buf(1 << 20);
    while (out.size() < limit) {
      DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buf.size(), limit - out.size()));
      DWORD n = 0;
      if (!ReadFile(*file, buf.data(), want, &n, nullptr)) return err(os_error_text(static_cast<int>(GetLastError())));
      if (n == 0) break;
      out.append(buf.data(), n);
    }
    return out;
  }

  bool revert() override { return RevertToSelf() != 0; }

 private:
  HANDLE token_;
};

class PipeInstance final : public PipeConnection {
 public:
  // The client's process is held from the connection on, before anything is read from it.
  explicit PipeInstance(HANDLE pipe)
      : pipe_(pipe), read_deadline_(Clock::now() + kRequestDeadline),
        client_(hold_connected_client(reinterpret_cast<std::intptr_t>(pipe))) {}

  ReadResult read(char* buffer, std::size_t max) override {
    if (Clock::now() >= read_deadline_) return {0, true};
    Watchdog::instance().arm(pipe_, read_deadline_);
    DWORD n = 0;
    BOOL ok = ReadFile(pipe_, buffer, static_cast<DWORD>(max), &n, nullptr);
    if (Watchdog::instance().disarm()) return {0, true};
    if (!ok) return {0, false};
    return {n, false};
  }

  // One write, then a flush, which returns once the client has read the reply or has gone.
  WriteResult write_reply(std::string_view bytes) override {
    Watchdog::instance().arm(pipe_, Clock::now() + kClientDeadline);
    DWORD n = 0;
    BOOL ok = WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    FlushFileBuffers(pipe_);
    if (Watchdog::instance().disarm()) return WriteResult::TimedOut;
    return ok ? WriteResult::Written : WriteResult::Failed;
  }

  ClientProcess* client_process() override { return client_.get(); }

  // The client's token, lent by the pipe on this thread and kept for the reading thread.
  std::shared_ptr<ClientFileAccess> client_file_access() override {
    if (!ImpersonateNamedPipeClient(pipe_)) return nullptr;
    HANDLE token = nullptr;
    BOOL got = OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &token);
    if (!RevertToSelf()) {
      helper_log("install_update: RevertToSelf failed; exiting");
      std::_Exit(1);
    }
    if (!got) return nullptr;
    try {
      return std::make_shared<TokenFileAccess>(token);
    } catch (...) {
      CloseHandle(token);
      throw;
    }
  }

 private:
  HANDLE pipe_;
  Clock::time_point read_deadline_;
  std::unique_ptr<ClientProcess> client_;
};

}  // namespace

void serve_pipe_at(const std::string& endpoint, const ServeHandlers& handlers) {
  const std::wstring name = to_wide(endpoint);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  RepeatedFailureLog create_failures;
  while (pipe == INVALID_HANDLE_VALUE) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd,
                                                             nullptr))
      sa.lpSecurityDescriptor = sd;
    pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, &sa);
    DWORD create_error = GetLastError();
    if (sd) LocalFree(sd);
    if (pipe == INVALID_HANDLE_VALUE) {
      if (create_failures.due(Clock::now()))
        handlers.log(fmt::format("pipe: {}", fmt::format("CreateNamedPipeW failed ({})", create_error)));
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  RepeatedFailureLog connect_failures;
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr)) {
      DWORD e = GetLastError();
      if (e != ERROR_PIPE_CONNECTED) {
        DisconnectNamedPipe(pipe);
        if (connect_failures.due(Clock::now()))
          handlers.log(fmt::format("pipe: {}", fmt::format("ConnectNamedPipe failed ({})", e)));
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
    }
    connect_failures.clear();
    try {
      PipeInstance connection(pipe);
      serve_connection(connection, handlers);
    } catch (...) {
      // Holding the client failed (no memory): the client is disconnected unanswered.
    }
    // The same instance waits for the next client: the name stays held.
    DisconnectNamedPipe(pipe);
  }
}

}  // namespace qv::helper
