// qv-pipe-client: the stand-in client of the helper's pipe for end-to-end tests. Tests copy it
// beside the helper as the desktop app's executable (and elsewhere, as an impostor).
//
//   qv-pipe-client [--endpoint E] [--wait MS] LINE   send LINE and a line feed, print the reply line
//   qv-pipe-client --no-newline LINE                 send LINE alone and close the writing side
//   qv-pipe-client --silent MS                       connect and send nothing for MS
//   qv-pipe-client --half MS [--again]               connect and send half a request, then hold
//                                                    for MS; with --again, connect and send it
//                                                    again whenever the server drops it
//   qv-pipe-client --crowd N MS                      (Linux) hold N silent connections for MS,
//                                                    each opened again as soon as the server
//                                                    closes it; prints "dropped D closed C": the
//                                                    connections the server closed after holding
//                                                    them for 1 s or more, and those closed sooner
//   qv-pipe-client --no-read MS LINE                 send LINE, then hold MS without reading
//   qv-pipe-client --sleep MS [--child]              no pipe: sleep MS (with a child doing the same)
//   qv-pipe-client --after FILE LINE                 wait until FILE exists, then send LINE
//   qv-pipe-client --flood N LINE...                 N requests, one connection each, the LINEs
//                                                    in turn; prints "COUNT REPLY" for each
//                                                    distinct reply ("-" for none)
//   qv-pipe-client --borrow EXE LINE                 (Linux) connect, then run EXE --sleep 1000
//                                                    under this process id while a forked copy
//                                                    that kept the connection sends LINE
//   qv-pipe-client --handoff FILE LINE               (Linux) connect and end at once, leaving a
//                                                    forked copy with the connection that sends
//                                                    LINE (and prints the reply) once FILE exists
//
// Exit codes: 0 a reply was printed (or the hold ended), 2 usage, 3 no connection, 4 no reply.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

#include "support/test_pipe_client.h"

namespace {

using qv::helper::testing::TestPipeClient;
using std::chrono::milliseconds;

void start_sleeping_child([[maybe_unused]] const char* self, [[maybe_unused]] long ms) {
#ifdef _WIN32
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --sleep " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  if (::fork() == 0) {
    std::this_thread::sleep_for(milliseconds(ms));
    std::_Exit(0);
  }
#endif
}

#ifndef _WIN32
// A forked copy that kept the connection sends the line and prints the reply: its exit code.
int speak_from_copy(TestPipeClient& client, std::string line) {
  line += '\n';
  if (!client.send(line)) return 4;
  auto reply = client.read_line();
  if (!reply) return 4;
  std::printf("%s\n", reply->c_str());
  std::fflush(stdout);
  return 0;
}

// Holds `count` silent connections until `until`, opening each again as soon as the server closes
// it, and prints how many the server dropped after holding them and how many it closed at once.
int hold_crowd(const std::string& endpoint, long count, milliseconds until) {
  using Clock = std::chrono::steady_clock;
  struct Held {
    std::unique_ptr<TestPipeClient> client;
    Clock::time_point since;
  };
  std::vector<Held> crowd(static_cast<std::size_t>(count));
  long dropped = 0, closed = 0;
  const auto end = Clock::now() + until;
  while (Clock::now() < end) {
    for (Held& h : crowd) {
      if (h.client && h.client->closed_by_server()) {
        ++(Clock::now() - h.since >= std::chrono::seconds(1) ? dropped : closed);
        h.client.reset();
      }
      if (!h.client) {
        h.client = TestPipeClient::connect(endpoint, milliseconds(0));
        h.since = Clock::now();
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  std::printf("dropped %ld closed %ld\n", dropped, closed);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint = qv::helper::testing::default_endpoint();
  long wait = 5000, silent = -1, no_read = -1, sleep_ms = -1, flood = -1, half = -1, crowd = -1;
  bool newline = true, child = false, again = false;
  std::string line, borrow, handoff, after;
  std::vector<std::string> lines;
  bool have_line = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&] { return i + 1 < argc ? std::atol(argv[++i]) : -1; };
    if (a == "--endpoint" && i + 1 < argc) endpoint = argv[++i];
    else if (a == "--wait") wait = number();
    else if (a == "--silent") silent = number();
    else if (a == "--no-read") no_read = number();
    else if (a == "--sleep") sleep_ms = number();
    else if (a == "--child") child = true;
    else if (a == "--borrow" && i + 1 < argc) borrow = argv[++i];
    else if (a == "--handoff" && i + 1 < argc) handoff = argv[++i];
    else if (a == "--after" && i + 1 < argc) after = argv[++i];
    else if (a == "--flood") flood = number();
    else if (a == "--no-newline") newline = false;
    else if (a == "--half") half = number();
    else if (a == "--again") again = true;
    else if (a == "--crowd") crowd = number();
    else { line = a; have_line = true; lines.push_back(a); }
  }

  if (sleep_ms >= 0) {
    if (child) start_sleeping_child(argv[0], sleep_ms);
    std::this_thread::sleep_for(milliseconds(sleep_ms));
    return 0;
  }
  if (flood >= 0 && !lines.empty()) {
    std::map<std::string, long> replies;
    for (long i = 0; i < flood; ++i) {
      const std::string& request = lines[static_cast<std::size_t>(i) % lines.size()];
      auto reply = qv::helper::testing::pipe_exchange(endpoint, request, milliseconds(wait));
      ++replies[reply.value_or("-")];
    }
    for (const auto& [reply, count] : replies) std::printf("%ld %s\n", count, reply.c_str());
    return 0;
  }
#ifndef _WIN32
  if (crowd >= 0) {
    long ms = have_line ? std::atol(line.c_str()) : -1;
    if (ms < 0) return 2;
    return hold_crowd(endpoint, crowd, milliseconds(ms));
  }
#endif
  if (half >= 0) {
    const auto end = std::chrono::steady_clock::now() + milliseconds(half);
    int connections = 0;
    do {
      auto held = TestPipeClient::connect(endpoint, milliseconds(wait));
      if (!held) return connections > 0 ? 0 : 3;
      ++connections;
      held->send("{\"op\":\"write_hosts\",\"dom");
      while (std::chrono::steady_clock::now() < end && !held->closed_by_server())
        std::this_thread::sleep_for(milliseconds(5));
    } while (again && std::chrono::steady_clock::now() < end);
    return 0;
  }
  if (!after.empty()) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(after); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
  if (!have_line && silent < 0) {
    std::fprintf(stderr, "usage: qv-pipe-client [--endpoint E] [--wait MS] [--no-newline] "
                         "[--silent MS] [--no-read MS] [--sleep MS [--child]] [LINE]\n");
    return 2;
  }

  auto client = TestPipeClient::connect(endpoint, milliseconds(wait));
  if (!client) {
    std::fprintf(stderr, "qv-pipe-client: no connection\n");
    return 3;
  }
  if (silent >= 0) {
    std::this_thread::sleep_for(milliseconds(silent));
    return 0;
  }
#ifndef _WIN32
  if (!borrow.empty()) {
    if (::fork() == 0) {
      // The copy waits until its parent runs the borrowed program, then speaks for it.
      std::string parent_exe = "/proc/" + std::to_string(::getppid()) + "/exe";
      char target[PATH_MAX];
      for (int i = 0; i < 500; ++i) {
        ssize_t n = ::readlink(parent_exe.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == borrow) break;
        std::this_thread::sleep_for(milliseconds(10));
      }
      std::_Exit(speak_from_copy(*client, line));
    }
    ::execl(borrow.c_str(), borrow.c_str(), "--sleep", "1000", static_cast<char*>(nullptr));
    return 5;
  }
  if (!handoff.empty()) {
    if (::fork() == 0) {
      for (int i = 0; i < 1000 && ::access(handoff.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
      std::_Exit(speak_from_copy(*client, line));
    }
    return 0;
  }
#endif
  if (newline) line += '\n';
  if (!client->send(line)) {
    std::fprintf(stderr, "qv-pipe-client: the request could not be written\n");
    return 4;
  }
  if (!newline) client->close_write();
  if (no_read >= 0) {
    std::this_thread::sleep_for(milliseconds(no_read));
    return 0;
  }
  auto reply = client->read_line();
  if (!reply) {
    std::fprintf(stderr, "qv-pipe-client: no reply\n");
    return 4;
  }
  std::printf("%s\n", reply->c_str());
  return 0;
}
