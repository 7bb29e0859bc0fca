// The Windows pipe server on a real named pipe, in this process: the client's pid, one instance
// only (also against a program that made the name's first instance), and the client deadlines.
#include <gtest/gtest.h>

#include <atomic>

#include <windows.h>

#include <mutex>
#include <thread>

#include "pipe/pipe_server.h"
#include "qv/utf.h"
#include "support/test_pipe_client.h"
#include "support/under_wine.h"

namespace {

using namespace qv::helper;
using qv::helper::testing::pipe_exchange;
using qv::helper::testing::TestPipeClient;
using namespace std::chrono_literals;

std::string test_pipe_name(const char* what) {
  return "\\\\.\\pipe\\qorva_helper_test_" + std::to_string(GetCurrentProcessId()) + "_" + what;
}

struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::pair<Request, std::uint32_t>> handled;
  std::vector<std::optional<std::string>> exes;  // the requester's executable, as each request saw it
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Starts a server on `name` for the rest of the test program.
Log& start_server(const std::string& name) {
  auto* log = new Log();
  ServeHandlers h;
  h.handle_request = [log](const Request& r, ClientProcess& requester) {
    std::lock_guard<std::mutex> lock(log->m);
    log->handled.emplace_back(r, requester.pid());
    log->exes.push_back(requester.image_path());
    return Response::success();
  };
  h.accept_update = [](const std::function<qv::Result<std::string>()>& read, std::string,
                       ClientProcess&) {
    if (auto package = read(); !package) return Response::failure(package.error());
    return Response::failure("checked elsewhere");
  };
  h.log = [log](std::string_view m) {
    std::lock_guard<std::mutex> lock(log->m);
    log->lines.emplace_back(m);
  };
  h.exit_process = [](int code) { std::_Exit(code); };
  std::thread([name, h] { serve_pipe_at(name, h); }).detach();
  return *log;
}

TEST(PipeWin, AnswersAndNamesTheClientProcess) {
  const std::string name = test_pipe_name("basic");
  Log& log = start_server(name);
  EXPECT_EQ(pipe_exchange(name, R"({"op":"ping"})"), R"({"ok":true})");
  EXPECT_EQ(pipe_exchange(name, R"({"op":"kill","pid":-0})"), R"({"ok":false,"error":"bad request"})");
  EXPECT_EQ(pipe_exchange(name, "{\"op\":\"kill\",\"pid\":31}\r"), R"({"ok":true})");
  std::lock_guard<std::mutex> lock(log.m);
  ASSERT_EQ(log.handled.size(), 1u);
  EXPECT_EQ(log.handled[0].first, (Request{Request::Kill{31}}));
  EXPECT_EQ(log.handled[0].second, GetCurrentProcessId());
  // Held since the connection, and running as the account whose token the pipe lends.
  EXPECT_EQ(log.exes[0], qv::helper::process_image_path(GetCurrentProcess()));
}

TEST(PipeWin, ReadsThePackageAsTheClient) {
  const std::string name = test_pipe_name("package");
  start_server(name);
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::string path = qv::from_wide(tmp) + "qv-pipe-test-" + std::to_string(GetCurrentProcessId()) + ".msi";
  HANDLE f = CreateFileW(qv::to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(f, "MSI", 3, &n, nullptr);
  CloseHandle(f);
  auto request = [](const std::string& p) {
    return encode_request({Request::InstallUpdate{p, "s"}});
  };
  EXPECT_EQ(pipe_exchange(name, request(path)), R"({"ok":false,"error":"checked elsewhere"})");
  // A pipe named as the package would keep the read waiting: only disk files are read.
  auto reply = pipe_exchange(name, request(name));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"error\":\"read "), std::string::npos) << *reply;
  DeleteFileW(qv::to_wide(path).c_str());
}

TEST(PipeWin, NoOtherProgramCanServeTheName) {
  // Wine creates further instances of a name whatever FILE_FLAG_FIRST_PIPE_INSTANCE says.
  if (qv::helper::testing::under_wine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  const std::string name = test_pipe_name("squatted");
  // Another program made the first instance of the name before the helper started.
  HANDLE squatter = CreateNamedPipeW(qv::to_wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  Log& log = start_server(name);
  for (int i = 0; i < 100 && !log.has("pipe: CreateNamedPipeW failed (5)"); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.has("pipe: CreateNamedPipeW failed (5)"));
  CloseHandle(squatter);
  // Once the name is free again, the helper's own instance is the only one.
  EXPECT_EQ(pipe_exchange(name, R"({"op":"ping"})", 5s), R"({"ok":true})");
}

TEST(PipeWin, TheNameIsHeldBetweenConnections) {
  const std::string name = test_pipe_name("held");
  start_server(name);
  ASSERT_EQ(pipe_exchange(name, R"({"op":"ping"})", 5s), R"({"ok":true})");
  // Clients come and go while another program keeps trying to make a server of the name.
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::thread clients([&] {
    while (!done) {
      if (pipe_exchange(name, R"({"op":"ping"})", 5s) == std::optional<std::string>(R"({"ok":true})"))
        ++served;
    }
  });
  int squatted = 0;
  for (int i = 0; i < 2000 && served < 50; ++i) {
    HANDLE other = CreateNamedPipeW(qv::to_wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                                    4096, 0, nullptr);
    if (other != INVALID_HANDLE_VALUE) {
      ++squatted;
      CloseHandle(other);
    }
    std::this_thread::yield();
  }
  done = true;
  clients.join();
  EXPECT_GE(served.load(), 1);
  EXPECT_EQ(squatted, 0) << "another server of the name was created while the helper ran";
}

TEST(PipeWin, OneClientAtATimeAndDeadlinesForSilentOrNonReadingClients) {
  const std::string name = test_pipe_name("deadline");
  Log& log = start_server(name);
  auto silent = TestPipeClient::connect(name, 5s);
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(TestPipeClient::connect(name, 0ms), nullptr) << "a second client must fail at once";
  // Within the deadline the next client is served, the silent one dropped and logged.
  EXPECT_EQ(pipe_exchange(name, R"({"op":"ping"})", 15s), R"({"ok":true})");
  EXPECT_TRUE(log.has("pipe: dropped a client that sent no request within 0.5 s"));
  EXPECT_TRUE(silent->closed_by_server());

  // A client that writes a refused request but never reads the reply: the next client gets the
  // reply to its own request, not the one left behind.
  auto deaf = TestPipeClient::connect(name, 5s);
  ASSERT_TRUE(deaf);
  ASSERT_TRUE(deaf->send("{\"op\":\"kill\",\"pid\":-0}\n"));
  EXPECT_EQ(pipe_exchange(name, R"({"op":"ping"})", 15s), R"({"ok":true})");
  EXPECT_TRUE(log.has("pipe: dropped a client that did not take its reply within 10 s"));
}

}  // namespace
