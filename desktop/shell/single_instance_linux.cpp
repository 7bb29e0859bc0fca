#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "handover.h"
#include "qv/log.h"

namespace qv::shell {
namespace {

// How long a launch that finds the lock taken keeps trying to reach the running copy, and how
// often.
constexpr auto kReachWait = std::chrono::seconds(2);
constexpr auto kReachRetry = std::chrono::milliseconds(50);

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(std::string runtime_dir, std::string identifier)
    : lock_path_(runtime_dir + "/" + identifier + ".lock"),
      socket_path_(runtime_dir + "/" + identifier + ".sock") {}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

bool SingleInstanceGuard::take_lock() {
  if (lock_fd_ < 0) lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
}

void SingleInstanceGuard::listen() {
  sockaddr_un addr;
  if (!make_address(socket_path_, addr)) return;
  ::unlink(socket_path_.c_str());  // left by an instance that ended without clean-up
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(const std::vector<std::string>& args,
                                                          const std::string& cwd) {
  // The running copy takes the lock before it listens: a launch that finds the lock taken and
  // nobody listening yet keeps trying for a while, and takes the lock itself should the running
  // copy end meanwhile.
  auto deadline = std::chrono::steady_clock::now() + kReachWait;
  for (;;) {
    if (take_lock()) {
      listen();
      return Outcome::First;
    }
    auto sent = send_to_running(encode_handover({args, cwd}));
    if (sent) return *sent ? Outcome::HandedOver : Outcome::Unguarded;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReachRetry);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return Outcome::Unguarded;
}

// Whether the record reached the running copy; nullopt while nobody listens there yet.
std::optional<bool> SingleInstanceGuard::send_to_running(const std::string& message) {
  sockaddr_un addr;
  if (!make_address(socket_path_, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    // No socket yet, a stale one, or a full backlog: the running copy may still be starting.
    if (e == ENOENT || e == ECONNREFUSED || e == EAGAIN) return std::nullopt;
    return false;
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return sent == message.size();
}

void SingleInstanceGuard::serve(Handler handler) {
  handler_ = std::move(handler);
  if (listen_fd_ >= 0 && watch_ == 0)
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN,
                           reinterpret_cast<GUnixFDSourceFunc>(&SingleInstanceGuard::on_ready), this);
}

int SingleInstanceGuard::on_ready(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstanceGuard*>(data);
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return G_SOURCE_CONTINUE;
  // Only a launch by the same user may hand over.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(conn);
    return G_SOURCE_CONTINUE;
  }
  timeval tv{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string message;
  char buf[4096];
  while (message.size() < kMaxHandover) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
    if (message.find('\n') != std::string::npos) break;
  }
  ::close(conn);
  auto handover = decode_handover(message).value_or(Handover{});
  if (self->handler_) self->handler_(std::move(handover.args), std::move(handover.cwd));
  return G_SOURCE_CONTINUE;
}

void SingleInstanceGuard::release() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  listen_fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

}  // namespace qv::shell
