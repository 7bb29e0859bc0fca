// The Linux single-instance guard when a later launch finds the lock taken: it keeps trying to
// reach the running copy for a while, so a copy that has taken the lock and not yet listens (or
// lets the lock go meanwhile) is still found; a held lock is a live copy, so with nobody
// answering the launch ends after the wait rather than run beside it; and no launch waits past
// its wait on a running copy too busy to take it.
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
#include <future>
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
      {"no socket file", [](const std::string&, int, std::string&) {}, Outcome::Unreached},
      {"a stale socket file",
       [](const std::string& socket, int, std::string&) { ::close(bound_socket(socket)); }, Outcome::Unreached},
      {"a socket that refuses (bound, not listening)",
       [](const std::string& socket, int, std::string&) {
         int fd = bound_socket(socket);
         std::this_thread::sleep_for(std::chrono::seconds(3));  // kept past the wait
         ::close(fd);
       },
       Outcome::Unreached},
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
    EXPECT_EQ(later.handover_error().empty(), c.outcome != Outcome::Unreached) << c.name;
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

// The running copy holds its lock and listens, but its main loop is busy (an elevation prompt
// waits on it) and accepts nobody. Twelve launches come one after another: those its queue holds
// hand over (their records are there when it accepts), the others end after the wait saying
// why. None hangs on the busy copy, none runs beside it.
TEST(ShellSingleInstanceLinux, LaunchesAtABusyRunningCopyEachEndWithoutRunningBesideIt) {
  Dir dir;
  std::string lock = dir.path + "/" + kId + ".lock", socket = dir.path + "/" + kId + ".sock";
  int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int listener = bound_socket(socket);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  std::vector<Outcome> outcomes;
  std::vector<std::string> errors;
  bool hung = false;
  for (int i = 0; i < 12 && !hung; ++i) {
    auto launch = std::async(std::launch::async, [&dir, i] {
      SingleInstanceGuard later(dir.path, kId);
      auto outcome = later.acquire({"later", std::to_string(i)}, "/home/e");
      return std::make_pair(outcome, later.handover_error());
    });
    // Far past the launch's own wait: a launch still waiting here waits on the busy copy.
    if (launch.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "launch " << i + 1 << " still waits on the busy running copy";
      hung = true;
      ::close(listener);  // the copy goes: that lets the launch go
      listener = -1;
    }
    auto [outcome, why] = launch.get();
    outcomes.push_back(outcome);
    errors.push_back(why);
  }
  // The copy's loop is free again: it takes what its queue holds.
  std::vector<std::string> records;
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  for (int conn; !hung && (conn = ::accept(listener, nullptr, nullptr)) >= 0;) {
    std::string record;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0) record.append(buf, static_cast<std::size_t>(n));
    ::close(conn);
    auto h = qv::shell::decode_handover(record);
    records.push_back(h && h->args.size() == 2 ? h->args[1] : "(no record)");
  }
  if (listener >= 0) ::close(listener);
  ::close(lock_fd);

  ASSERT_FALSE(hung);
  std::vector<std::string> handed_over;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_NE(outcomes[i], Outcome::First) << "launch " << i + 1 << " runs beside the running copy";
    if (outcomes[i] == Outcome::HandedOver) handed_over.push_back(std::to_string(i));
    if (outcomes[i] == Outcome::Unreached)
      EXPECT_EQ(errors[i], "the running copy took no launch within 2 s (its queue of launches is full)") << i + 1;
  }
  EXPECT_EQ(records, handed_over) << "a launch handed over is one whose record the running copy takes";
  EXPECT_LT(handed_over.size(), outcomes.size()) << "the queue never filled: the case shows nothing";
}

}  // namespace
