/*
 * Speaks to the helper through a named pipe opened as a file. connect hands out a client only with
 * an open handle, which the other methods share and the destructor closes. Reads and writes are
 * synchronous, so send and read_line block until the pipe moves bytes or fails.
 */
#include <windows.h>

#include <thread>

#include "qv/helper_protocol.h"
#include "qv/utf.h"
#include "test_pipe_client.h"

namespace qv::helper::testing {

struct TestPipeClient::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
};

std::string default_endpoint() { return std::string(kPipeName); }

TestPipeClient::TestPipeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestPipeClient::~TestPipeClient() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

std::unique_ptr<TestPipeClient> TestPipeClient::connect(const std::string& endpoint,
                                                        std::chrono::milliseconds wait) {
  const std::wstring name = to_wide(endpoint);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Read and write-data rights: GENERIC_WRITE would include the right to create an instance,
    // which the pipe's access list does not grant to users.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto impl = std::make_unique<Impl>();
      impl->h = h;
      return std::unique_ptr<TestPipeClient>(new TestPipeClient(std::move(impl)));
    }
    DWORD e = GetLastError();
    // Missing means no instance exists at this moment, busy that each one is taken; both can pass,
    // while another error, such as denied access, ends the attempt.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PIPE_BUSY) return nullptr;
    // Checked after the attempt, so a `wait` of zero still tries once.
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TestPipeClient::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // A write that reports success but moves no bytes counts as failed, otherwise the loop would
    // never end.
    if (!WriteFile(impl_->h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                   nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return true;
}

bool TestPipeClient::closed_by_server() {
  DWORD avail = 0;
  // With no buffer given the peek takes nothing out of the pipe; its failure is what tells that
  // the connection is gone.
  return !PeekNamedPipe(impl_->h, nullptr, 0, nullptr, &avail, nullptr);
}

void TestPipeClient::close_write() {}

std::optional<std::string> TestPipeClient::read_line() {
  std::string text;
  char buf[1024];
  DWORD n = 0;
  while (ReadFile(impl_->h, buf, sizeof buf, &n, nullptr) && n > 0) {
    text.append(buf, n);
    if (text.find('\n') != std::string::npos) break;
  }
  if (text.empty()) return std::nullopt;
  // Without a line feed find gives npos, and substr then returns the whole text.
  return text.substr(0, text.find('\n'));
}

}  // namespace qv::helper::testing
