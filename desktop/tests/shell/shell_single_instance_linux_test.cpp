// The Linux single-instance guard when a later launch finds the lock taken: it keeps trying to
// reach the running copy for a while, so a copy that has taken the lock and not yet listens (or
// lets the lock go meanwhile) is still found; with nobody answering, it runs as an ordinary
// instance after the wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handover.h"
#include "single_instance.h"

namespace {

using qv::shell::SingleInstanceGuard;
using Outcome = SingleInstanceGuard::Outcome;

constexpr char kId[] = "com.qorva.test.guard";

// A socket of the address family the guard uses, bound at `path`; -1 on failure.
int bound_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/qv-guard.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

TEST(ShellSingleInstanceLinux, ALaunchThatFindsTheLockTakenTriesToReachTheRunningCopy) {
  // What stands in the running copy's place: the test holds the lock itself and leaves the
  // socket's place as the case says; `later` runs on a thread of its own meanwhile (a listener
  // that appears, a lock let go) and may fill in `record`.
  struct Case {
    const char* name;
    std::function<void(const std::string& socket, int lock_fd, std::string& record)> running;
    Outcome outcome;
  } cases[] = {
      {"no socket file", [](const std::string&, int, std::string&) {}, Outcome::Unguarded},
      {"a stale socket file",
       [](const std::string& socket, int, std::string&) { ::close(bound_socket(socket)); }, Outcome::Unguarded},
      {"a socket that refuses (bound, not listening)",
       [](const std::string& socket, int, std::string&) {
         int fd = bound_socket(socket);
         std::this_thread::sleep_for(std::chrono::seconds(3));  // kept past the wait
         ::close(fd);
       },
       Outcome::Unguarded},
      {"the listener appears within the wait",
       [](const std::string& socket, int, std::string& record) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ::unlink(socket.c_str());
         int fd = bound_socket(socket);
         ASSERT_EQ(::listen(fd, 8), 0);
         // A launch that has given up never comes: the listener does not wait for it for ever.
         pollfd ready{fd, POLLIN, 0};
         if (::poll(&ready, 1, 5000) != 1) {
           ::close(fd);
           return;
         }
         int conn = ::accept(fd, nullptr, nullptr);
         char buf[4096];
         ssize_t n;
         while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) record.append(buf, static_cast<std::size_t>(n));
         ::close(conn);
         ::close(fd);
       },
       Outcome::HandedOver},
      {"the running copy ends within the wait",
       [](const std::string&, int lock_fd, std::string&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ::flock(lock_fd, LOCK_UN);
       },
       Outcome::First},
  };
  for (const auto& c : cases) {
    Dir dir;
    std::string lock = dir.path + "/" + kId + ".lock", socket = dir.path + "/" + kId + ".sock";
    int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0) << c.name;
    std::string record;
    std::thread running([&] { c.running(socket, lock_fd, record); });
    SingleInstanceGuard later(dir.path, kId);
    Outcome outcome = later.acquire({"later", "--flag"}, "/home/e");
    running.join();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.outcome == Outcome::HandedOver) {
      auto h = qv::shell::decode_handover(record).value_or(qv::shell::Handover{{}, "(no record)"});
      EXPECT_EQ(h.args, (std::vector<std::string>{"later", "--flag"})) << c.name;
      EXPECT_EQ(h.cwd, "/home/e") << c.name;
    }
    if (c.outcome == Outcome::First) {
      // It holds the guard and listens now: the next launch hands over to it.
      SingleInstanceGuard next(dir.path, kId);
      EXPECT_EQ(next.acquire({"next"}, "/"), Outcome::HandedOver) << c.name;
    }
    later.release();
    ::close(lock_fd);
  }
}

}  // namespace
