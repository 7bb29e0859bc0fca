// Forked children of a test and the pipes between them and the test, each with a limit: a child
// that fails ends its pipe's writing side with it, so the test reading that pipe hears so at once,
// and one that hangs is given up at the limit and killed, never holding the test.
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace qv::helper::testing {

// Both ends of a pipe, each closed once when it is no longer used and when the pipe goes. A
// process closes the end it does not use right after the fork: the reader of a pipe whose writers
// have all ended then reads its end at once.
class Pipe {
 public:
  Pipe() {
    int fd[2];
    if (::pipe(fd) == 0) read_ = fd[0], write_ = fd[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  void close_read() { close(read_); }
  void close_write() { close(write_); }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int read_ = -1, write_ = -1;
};

// What one write into the pipe's reading end `fd` sent, up to `max` bytes, within `limit`; none at
// the pipe's end (every writer gone) or at the limit.
inline std::optional<std::string> read_within(int fd, std::chrono::milliseconds limit,
                                              std::size_t max = 4096) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  if (ready != 1) return std::nullopt;
  std::string out(max, '\0');
  ssize_t n = ::read(fd, out.data(), max);
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Everything written into the pipe's reading end `fd` until its end, within `limit` in all; none
// when the limit came first.
inline std::optional<std::string> read_to_end_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A forked child of the test: killed and reaped when it goes, unless its end was waited for.
class Child {
 public:
  explicit Child(pid_t pid = -1) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return pid_; }
  // The child's wait status once it has ended, within `limit`; none when the limit came first
  // (the child is then killed and reaped).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return r < 0 ? std::nullopt : std::optional<int>(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_;
};

// The exit code a wait status of Child::wait tells, -1 for a child that did not exit by itself.
inline int exit_code(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Why a process of this one, acting as the account `uid`, cannot make a user namespace (in a
// chroot, in a container whose seccomp filter refuses it, with user.max_user_namespaces at 0), or
// none when it can. Needs root.
inline std::optional<std::string> user_namespaces_missing(uid_t uid) {
  Pipe why;
  if (!why.ok()) return "no pipe to ask a child about user namespaces";
  pid_t pid = ::fork();
  if (pid == 0) {
    why.close_read();
    std::string said;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
      said = "cannot act as the account " + std::to_string(uid) + ": " + std::strerror(errno);
    else if (::unshare(CLONE_NEWUSER) != 0)
      said = std::string("no user namespaces (unshare(CLONE_NEWUSER): ") + std::strerror(errno) + ")";
    (void)!::write(why.write_end(), said.data(), said.size());
    std::_Exit(0);
  }
  if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
  Child child(pid);
  why.close_write();
  auto said = read_to_end_within(why.read_end(), std::chrono::seconds(10));
  const int code = exit_code(child.wait(std::chrono::seconds(10)));
  if (!said || code != 0) return "the child asked about user namespaces did not answer";
  if (said->empty()) return std::nullopt;
  return *said;
}

}  // namespace qv::helper::testing
