// Linux back end of the pipe server: an AF_UNIX stream socket in a root-owned folder, bound for
// the life of the helper, which holds a lock file beside it so that a second helper never takes
// the socket of a live one. The lines of the connected clients are read side by side, each with
// its own deadline, a bounded share of the slots for each account, and the complete requests are
// served one at a time in the order they completed, so a client that never completes its line
// keeps no other account waiting. The client's process is held from the accept on (see
// hold_connected_client), and tells the account its connections count against (its uid, or the
// owner of its user namespace); its ids come from SO_PEERCRED and SO_PEERGROUPS; reading a
// package as the client switches the reading thread's file-system ids and groups to the client's
// (raw system calls, which act on the calling thread only).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pipe_server.h"
#include "qv/os_error.h"
#include "pipe/requests.h"
#include "system/process_lookup.h"

namespace qv::helper {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  // Rounded up: a wait of 0 before the deadline has passed would only spin until it does.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Per-thread identity switches. glibc's wrappers of setgroups would change every thread of the
// process; the system calls themselves change only the caller.
long set_fsuid(uid_t id) { return ::syscall(SYS_setfsuid, id); }
long set_fsgid(gid_t id) { return ::syscall(SYS_setfsgid, id); }
long current_fsuid() { return ::syscall(SYS_setfsuid, static_cast<uid_t>(-1)); }
long current_fsgid() { return ::syscall(SYS_setfsgid, static_cast<gid_t>(-1)); }
bool set_thread_groups(const std::vector<gid_t>& g) {
  return ::syscall(SYS_setgroups, g.size(), g.empty() ? nullptr : g.data()) == 0;
}
std::optional<std::vector<gid_t>> thread_groups() {
  long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return std::nullopt;
  std::vector<gid_t> g(static_cast<std::size_t>(n));
  n = ::syscall(SYS_getgroups, g.size(), g.data());
  if (n < 0) return std::nullopt;
  g.resize(static_cast<std::size_t>(n));
  return g;
}

// The client's ids as the socket recorded them at connection, taken on the reading thread.
class SocketFileAccess final : public ClientFileAccess {
 public:
  SocketFileAccess(uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : uid_(uid), gid_(gid), groups_(std::move(groups)) {}

  bool impersonate() override {
    auto saved = thread_groups();
    if (!saved) return false;
    saved_groups_ = std::move(*saved);
    // Groups and group id first, while this thread still has the rights to change them.
    if (!set_thread_groups(groups_)) return false;
    set_fsgid(gid_);
    set_fsuid(uid_);
    if (current_fsgid() != static_cast<long>(gid_) || current_fsuid() != static_cast<long>(uid_)) {
      revert();
      return false;
    }
    return true;
  }

  qv::Result<std::uint64_t> file_size(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  qv::Result<std::string> read_file(const std::string& path, std::uint64_t limit) override {
    // Non-blocking, so that a FIFO named as the package cannot hold the read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return err(last_os_error());
    auto fail = [&](int e) -> qv::Result<std::string> {
      ::close(fd);
      return err(os_error_text(e));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);  // a package is a regular file
    std::string out;
    try {
      out.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
      std::vector<char> buf(1 << 20);
      while (out.size() < limit) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.size()));
        ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return out;
  }

  bool revert() override {
    set_fsuid(0);
    bool groups_back = set_thread_groups(saved_groups_);
    set_fsgid(0);
    return groups_back && current_fsuid() == 0 && current_fsgid() == 0;
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  std::vector<gid_t> saved_groups_;
};

// The ids of the process that connected, as the socket recorded them then; none when they cannot
// be had.
std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return cred;
}

// The account whose share a connection counts against, as its held process tells it (its uid, or
// the owner of its user namespace); for a peer that cannot be told, the one uid no account has,
// so that such connections share one share.
constexpr uid_t kUnknownAccount = static_cast<uid_t>(-1);
uid_t account_of(const ClientProcess* client) {
  std::optional<std::uint32_t> account = client ? client->share_account() : std::nullopt;
  return account ? static_cast<uid_t>(*account) : kUnknownAccount;
}

class SocketConnection final : public PipeConnection {
 public:
  // The client's process is held from here on, before anything is read from it.
  SocketConnection(int fd, std::optional<ucred> cred)
      : fd_(fd), read_deadline_(Clock::now() + kRequestDeadline), client_(hold_connected_client(fd)),
        cred_(cred) {}
  ~SocketConnection() override { ::close(fd_); }
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  int fd() const { return fd_; }
  uid_t account() const { return account_of(client_.get()); }
  Clock::time_point read_deadline() const { return read_deadline_; }

  // Takes what has arrived, without waiting: `timed_out` when nothing has yet.
  ReadResult read(char* buffer, std::size_t max) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, max, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, true};
      return {n > 0 ? static_cast<std::size_t>(n) : 0, false};
    }
  }

  // The reply lands in the client's receive queue, where it stays readable after the server
  // closes its end; there is nothing further to wait for once it is sent.
  WriteResult write_reply(std::string_view bytes) override {
    const auto deadline = Clock::now() + kClientDeadline;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        int wait = remaining_ms(deadline);
        if (wait == 0) return WriteResult::TimedOut;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, wait) == 0) return WriteResult::TimedOut;
        continue;
      }
      return WriteResult::Failed;
    }
    return WriteResult::Written;
  }

  ClientProcess* client_process() override { return client_.get(); }

  std::shared_ptr<ClientFileAccess> client_file_access() override {
    if (!cred_) return nullptr;
    // The client's supplementary groups as they were when it connected.
    std::vector<gid_t> groups(64);
    for (;;) {
      socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (::getsockopt(fd_, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
        groups.resize(len / sizeof(gid_t));
        break;
      }
      if (errno != ERANGE) return nullptr;
      groups.resize(len / sizeof(gid_t) + 1);
    }
    return std::make_shared<SocketFileAccess>(cred_->uid, cred_->gid, std::move(groups));
  }

 private:
  int fd_;
  Clock::time_point read_deadline_;
  std::unique_ptr<ClientProcess> client_;
  std::optional<ucred> cred_;
};

// The folder of the socket: made when missing, and kept owned by root with mode 0755 so that
// only root can place a socket there.
qv::Status prepare_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return err(last_os_error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err(last_os_error());
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::chown(dir.c_str(), 0, 0) != 0)
    return err(last_os_error());
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) return err(last_os_error());
  return {};
}

// Clients that may wait in the backlog to be accepted; each pass of the serve loop accepts at most
// that many, so that the lines already being read are taken between passes.
constexpr int kBacklog = 16;

// The lock file beside the socket, held for the life of the helper: only root may open it (mode
// 0600 in the root-owned folder), and the kernel lets it go when the helper ends, however it
// ends. The error names why it cannot be had.
qv::Result<int> lock_endpoint(const std::string& path) {
  const std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return err(last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(os_error_text(EINVAL));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return err("another helper serves it");
    return err(os_error_text(e));
  }
  return fd;
}

// A listening socket at `path`, open to every local user (mode 0666), once this helper holds the
// endpoint's lock: whatever lies at the path then was left by a helper that has ended, and is
// replaced.
qv::Result<int> open_listener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return err(os_error_text(ENAMETOOLONG));
  path.copy(addr.sun_path, path.size());
  if (auto dir = folder_of(path)) {
    if (auto s = prepare_folder(std::string(*dir)); !s) return err(s.error());
  }
  qv::Result<int> lock = lock_endpoint(path);
  if (!lock) return err(lock.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(*lock);
    return err(os_error_text(e));
  }
  // Non-blocking, so that the serve loop takes what the backlog holds and no more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    ::close(*lock);
    return err(os_error_text(e));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, kBacklog) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    ::close(*lock);
    return err(os_error_text(e));
  }
  return fd;  // the lock stays held, by a descriptor no child inherits
}

// A connection whose request line is still coming in.
struct Reading {
  std::unique_ptr<SocketConnection> connection;
  RequestText request;
};

// Takes what has arrived on the connection; true once its request is complete.
bool take_arrived(Reading& r) {
  char buffer[kReadChunk];
  for (;;) {
    PipeConnection::ReadResult got = r.connection->read(buffer, sizeof buffer);
    if (got.timed_out) return false;
    if (r.request.add(buffer, got.bytes)) return true;
  }
}

std::size_t held_by(const std::list<Reading>& reading, uid_t account) {
  std::size_t n = 0;
  for (const Reading& r : reading) n += r.connection->account() == account ? 1 : 0;
  return n;
}

// Accepts what the backlog holds, up to kBacklog connections. A connection that finds every slot
// taken is closed at once, before its process is looked at; one whose account already holds its
// share of the slots is closed once its process has told the account, unread.
void accept_clients(int listener, std::list<Reading>& reading, const ServeHandlers& handlers) {
  for (int accepted = 0; accepted < kBacklog; ++accepted) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      handlers.log(fmt::format("pipe: accept failed ({})", os_error_text(e)));
      std::this_thread::sleep_for(kRetryPause);
      return;
    }
    if (reading.size() >= kReadingSlots) {
      ::close(fd);
      continue;
    }
    // Holding the client may fail (no memory): it is then closed unanswered, exactly once.
    std::unique_ptr<SocketConnection> connection;
    try {
      connection = std::make_unique<SocketConnection>(fd, peer_credentials(fd));
    } catch (...) {
      ::close(fd);
      continue;
    }
    // Past its account's share: closed by the connection's destructor.
    if (held_by(reading, connection->account()) >= kReadingSlotsPerAccount) continue;
    try {
      reading.push_back(Reading{std::move(connection), {}});
    } catch (...) {
      // the connection's own destructor has closed it
    }
  }
}

}  // namespace

void serve_pipe_at(const std::string& endpoint, const ServeHandlers& handlers) {
  // The socket stays bound for the life of the helper, so its name is never free for another
  // program and a client never finds it missing between two connections. While another helper
  // holds it, this one waits, as a second instance of the Windows pipe does.
  int listener = -1;
  RepeatedFailureLog failures;
  while (listener < 0) {
    qv::Result<int> opened = open_listener(endpoint);
    if (opened) {
      listener = *opened;
      break;
    }
    if (failures.due(std::chrono::steady_clock::now()))
      handlers.log(fmt::format("pipe: listen on {} failed ({})", endpoint, opened.error()));
    std::this_thread::sleep_for(kRetryPause);
  }
  std::list<Reading> reading;  // in the order they were accepted
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listener, POLLIN, 0});
    int wait = -1;
    for (const Reading& r : reading) {
      fds.push_back({r.connection->fd(), POLLIN, 0});
      int left = remaining_ms(r.connection->read_deadline());
      wait = wait < 0 ? left : std::min(wait, left);
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) {
      handlers.log(fmt::format("pipe: poll failed ({})", last_os_error()));
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) accept_clients(listener, reading, handlers);

    // Complete requests are served in turn; the lines of the others keep arriving in the
    // kernel's buffers meanwhile, and are taken before a deadline is judged.
    // A connection whose line cannot be gathered (no memory) is logged and dropped; the others
    // are served on.
    for (auto it = reading.begin(); it != reading.end();) {
      try {
        if (take_arrived(*it)) {
          serve_request_text(it->request.text(), *it->connection, handlers);
          it = reading.erase(it);
        } else if (Clock::now() >= it->connection->read_deadline()) {
          serve_request_text(std::nullopt, *it->connection, handlers);
          it = reading.erase(it);
        } else {
          ++it;
        }
      } catch (const std::exception& e) {
        log_connection_failure(handlers, e.what());
        it = reading.erase(it);
      } catch (...) {
        log_connection_failure(handlers, "unknown exception");
        it = reading.erase(it);
      }
    }
  }
}

}  // namespace qv::helper
