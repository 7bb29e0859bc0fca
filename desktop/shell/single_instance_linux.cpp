#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "handover.h"
#include "program_ending.h"
#include "qv/log.h"

namespace qv::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long a launch that finds the lock taken keeps trying to reach the running copy, and how
// often.
constexpr auto kReachWait = std::chrono::seconds(2);
constexpr auto kReachRetry = std::chrono::milliseconds(50);
// How long, from its start, a launch keeps trying once the running copy has answered that it is
// going: past the ending's wait for the page, after which the copy lets the lock go.
constexpr auto kGoingWait = kProgramEndingLimit + std::chrono::seconds(3);

std::string seconds_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// Closes the descriptor it holds when it goes.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// Waits until `fd` is ready for `events` or the deadline has passed.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int socket_error(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
  return e;
}

constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPath) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string error_text(int e) { return std::strerror(e); }

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(std::string runtime_dir, std::string cache_dir, std::string identifier)
    : own_dir_(cache_dir.empty() ? std::string() : cache_dir + "/" + identifier + "/instance") {
  places_[0].lock_path = runtime_dir + "/" + identifier + ".lock";
  places_[0].socket_path = runtime_dir + "/" + identifier + ".sock";
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

// Held only when another process holds the lock; Unusable (`why` says why) when it cannot be
// opened or taken for any other reason, or the socket beside it would not fit a socket address.
SingleInstanceGuard::Lock SingleInstanceGuard::take_lock(Place& place, std::string& why) {
  if (place.socket_path.size() > kMaxSocketPath) {
    why = "the socket path " + place.socket_path + " is longer than the " + std::to_string(kMaxSocketPath) +
          " bytes a socket address holds";
    return Lock::Unusable;
  }
  if (place.lock_fd < 0) place.lock_fd = ::open(place.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (place.lock_fd < 0) {
    why = "cannot open the lock " + place.lock_path + ": " + error_text(errno);
    return Lock::Unusable;
  }
  if (::flock(place.lock_fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
  int e = errno;
  if (e == EWOULDBLOCK) return Lock::Held;
  why = "cannot take the lock " + place.lock_path + ": " + error_text(e);
  ::close(place.lock_fd);
  place.lock_fd = -1;
  return Lock::Unusable;
}

// Sets up the guard's own folder as the second place: made 0700 where missing when `create`
// (otherwise a missing folder is no place, and `why` stays empty); false (`why` says why) when it
// cannot be made, or is not a folder of this account's own.
bool SingleInstanceGuard::open_own_dir(bool create, std::string& why) {
  if (own_dir_.empty()) {
    why = "the account has no cache folder";
    return false;
  }
  const std::filesystem::path dir(own_dir_);
  if (create)
    for (const auto& d : {dir.parent_path().parent_path(), dir.parent_path(), dir}) {
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + d.string() + ": " + error_text(errno);
        return false;
      }
    }
  struct stat st {};
  if (::lstat(own_dir_.c_str(), &st) != 0) {
    if (create || errno != ENOENT) why = "cannot read " + own_dir_ + ": " + error_text(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) why = own_dir_ + " is a symbolic link";
  else if (!S_ISDIR(st.st_mode)) why = own_dir_ + " is not a folder";
  else if (st.st_uid != ::geteuid()) why = own_dir_ + " belongs to another account";
  if (!why.empty()) return false;
  places_[1].lock_path = own_dir_ + "/lock";
  places_[1].socket_path = own_dir_ + "/sock";
  return true;
}

void SingleInstanceGuard::listen(Place& place) {
  sockaddr_un addr;
  if (!make_address(place.socket_path, addr)) return;
  ::unlink(place.socket_path.c_str());  // left by an instance that ended without clean-up
  place.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (place.listen_fd < 0 || ::bind(place.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(place.listen_fd, 8) != 0) {
    if (place.listen_fd >= 0) ::close(place.listen_fd);
    place.listen_fd = -1;
  }
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(const std::vector<std::string>& args,
                                                          const std::string& cwd) {
  // The running copy takes the lock before it listens: a launch that finds the lock taken and
  // nobody listening yet keeps trying for a while, and takes the lock itself should the running
  // copy end meanwhile. Nothing here waits past the deadline, however busy the running copy is.
  //
  // A copy holds the lock of each place it can use: a launch that finds either held hands over
  // there, one that finds neither held and takes either is the first, and one that can use
  // neither runs unguarded.
  const std::string record = encode_handover({args, cwd});
  const auto start = Clock::now();
  auto deadline = start + kReachWait;
  wait_ = kReachWait;
  auto let_go = [](Place& p) {
    if (p.lock_fd >= 0) ::close(p.lock_fd);
    p.lock_fd = -1;
  };
  Place &runtime = places_[0], &own = places_[1];
  bool tried = false;
  for (;;) {
    std::string why, own_why;
    Lock at_runtime = take_lock(runtime, why);
    Lock at_own = Lock::Unusable;
    if (at_runtime != Lock::Held && open_own_dir(at_runtime == Lock::Unusable, own_why))
      at_own = take_lock(own, own_why);
    const Place* held = at_runtime == Lock::Held ? &runtime : at_own == Lock::Held ? &own : nullptr;
    if (!held) {
      handover_error_.clear();
      if (at_runtime == Lock::Taken || at_own == Lock::Taken) {
        if (at_runtime == Lock::Unusable)
          notes_.push_back("[single-instance] " + why + "; guarding in " + own_dir_ + " instead");
        for (Place* p : {&runtime, &own})
          if (p->lock_fd >= 0) listen(*p);
        return Outcome::First;
      }
      // No proof of a running copy anywhere, and nowhere to guard this one.
      notes_.push_back("[single-instance] " + why);
      notes_.push_back("[single-instance] running without a single-instance guard: " + own_why);
      return Outcome::Unguarded;
    }
    if (held != &runtime) let_go(runtime);
    if (held != &own) let_go(own);
    // Time is up: this last try only looked at the lock, and what the try before found stands.
    if (tried && Clock::now() >= deadline) break;
    tried = true;
    auto sent = send_to_running(*held, record, deadline);
    if (sent == Sent::Yes) {
      handover_error_.clear();
      break;
    }
    // A copy that is going lets the lock go once its ending is over: that is worth the wait.
    if (sent == Sent::Going && wait_ < kGoingWait) {
      wait_ = kGoingWait;
      deadline = start + kGoingWait;
    }
    if (sent == Sent::Failed) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(kReachRetry, deadline - Clock::now()));
  }
  let_go(runtime);
  let_go(own);
  return handover_error_.empty() ? Outcome::HandedOver : Outcome::Unreached;
}

// Whether the running copy took the record, as its answer says; NotYet while nobody listens there
// yet, its queue is full or it let the launch go unread as it ends, Going while it is going
// (handover_error_ says which, for when the wait ends).
SingleInstanceGuard::Sent SingleInstanceGuard::send_to_running(const Place& place, const std::string& message,
                                                               Clock::time_point deadline) {
  auto failed = [this](const std::string& why) {
    handover_error_ = why;
    return Sent::Failed;
  };
  if (message.size() > kMaxHandover)
    return failed("the record is " + std::to_string(message.size()) + " bytes, longer than the " +
                  std::to_string(kMaxHandover) + " the running instance takes");
  sockaddr_un addr;
  if (!make_address(place.socket_path, addr)) return failed("the guard's socket path is too long: " + place.socket_path);
  // Never blocking: a copy whose main loop is busy does not accept, and a full queue would hold a
  // blocking connect for as long as the copy stays busy.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(std::string("no socket: ") + std::strerror(errno));
  Fd closing{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) {
      handover_error_ = "nobody listens on the guard's socket " + place.socket_path + " within " + seconds_text(wait_);
      return Sent::NotYet;
    }
    if (e == EAGAIN) {
      handover_error_ = "the running copy took no launch within " + seconds_text(wait_) + " (its queue of launches is full)";
      return Sent::NotYet;
    }
    if (e != EINPROGRESS || !ready(fd, POLLOUT, deadline) || socket_error(fd) != 0)
      return failed("cannot connect to the running copy: " + std::string(std::strerror(e == EINPROGRESS ? ETIMEDOUT : e)));
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!ready(fd, POLLOUT, deadline)) return failed("the running copy did not read the hand-over within " + seconds_text(wait_));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return failed(std::string("the hand-over could not be sent: ") + std::strerror(n < 0 ? errno : EPIPE));
    }
  }
  // The running copy answers one byte once it has read the record.
  if (!ready(fd, POLLIN, deadline)) return failed("the running copy did not answer within " + seconds_text(wait_));
  unsigned char answer = 0;
  ssize_t n;
  do n = ::recv(fd, &answer, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n == 1 && answer == static_cast<unsigned char>(HandoverAnswer::Taken)) return Sent::Yes;
  if (n == 1 && answer == static_cast<unsigned char>(HandoverAnswer::Going)) {
    handover_error_ = "the running copy is ending and still held the lock after " + seconds_text(kGoingWait);
    return Sent::Going;
  }
  if (n == 1 && (answer == static_cast<unsigned char>(HandoverAnswer::TooLong) ||
                 answer == static_cast<unsigned char>(HandoverAnswer::Unreadable)))
    return failed(handover_refusal(static_cast<HandoverAnswer>(answer), message.size()));
  if (n < 0 && errno == ECONNRESET) {
    // A copy that ends closes its queue of launches unread: the lock comes free, or the next
    // holder listens.
    handover_error_ = "the running copy dropped the record unread, and still held the lock after " + seconds_text(wait_);
    return Sent::NotYet;
  }
  if (n == 0) return failed("the running copy closed the connection without answering");
  return failed(n < 0 ? "no answer from the running copy: " + error_text(errno)
                      : "the running copy answered " + std::to_string(answer) + ", which no guard sends");
}

void SingleInstanceGuard::serve(Handler handler) {
  handler_ = std::move(handler);
  for (auto& p : places_)
    if (p.listen_fd >= 0 && p.watch == 0)
      p.watch = g_unix_fd_add(p.listen_fd, G_IO_IN,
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
  // The record ends at its line feed; past kMaxHandover without one it is too long to take.
  std::string message;
  char buf[4096];
  while (message.size() <= kMaxHandover) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
    if (auto end = message.find('\n'); end != std::string::npos) {
      message.resize(end + 1);
      break;
    }
  }
  auto taken = take_handover(message);
  // A copy that is going runs no record: the launch waits for the lock to come free.
  if (self->going_) taken.answer = HandoverAnswer::Going;
  // A launch that has stopped waiting for the answer has ended saying so: its record is not run.
  auto answer = static_cast<unsigned char>(taken.answer);
  bool told = ::send(conn, &answer, 1, MSG_NOSIGNAL) == 1;
  ::close(conn);
  if (told && taken.answer == HandoverAnswer::Taken && self->handler_)
    self->handler_(std::move(taken.handover.args), std::move(taken.handover.cwd));
  return G_SOURCE_CONTINUE;
}

void SingleInstanceGuard::release() {
  for (auto& p : places_) {
    if (p.watch != 0) g_source_remove(p.watch);
    p.watch = 0;
    if (p.listen_fd >= 0) {
      ::close(p.listen_fd);
      ::unlink(p.socket_path.c_str());
    }
    p.listen_fd = -1;
    if (p.lock_fd >= 0) ::close(p.lock_fd);
    p.lock_fd = -1;
  }
}

}  // namespace qv::shell
