// Linux back end of request serving: the process to terminate is held as a descriptor of its
// /proc/PID folder (which serves as a pidfd); its image name and owner are read through it, and
// termination is SIGKILL through it, then through the held folder of every process below it in
// the parent tree. The requester is held the same way from the moment its connection is
// accepted.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "peer_account.h"
#include "qv/os_error.h"
#include "requests.h"
#include "system/process_lookup.h"
#include "system/process_lookup_linux.h"

namespace qv::helper {

namespace {

bool fits_pid(std::uint64_t pid) { return pid > 0 && pid <= static_cast<std::uint64_t>(INT_MAX); }

// The whole of a file below the process folder `dir`; none when it cannot be read.
std::optional<std::string> read_at(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

std::optional<std::string> link_at(int dir, const char* name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

int signal_through(int dir, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, dir, sig, nullptr, 0));
}

std::optional<std::uint64_t> session_at(int dir) {
  return session_from_proc(read_at(dir, "loginuid"), read_at(dir, "status").value_or(""));
}

class ProcTarget final : public KillTarget {
 public:
  ProcTarget(std::uint64_t pid, int dir, std::string open_error)
      : pid_(pid), dir_(dir), open_error_(std::move(open_error)) {}
  ~ProcTarget() override {
    if (dir_ >= 0) ::close(dir_);
  }
  ProcTarget(const ProcTarget&) = delete;
  ProcTarget& operator=(const ProcTarget&) = delete;

  ImageLookup image_name() override {
    using O = ImageLookup::Outcome;
    if (dir_ < 0) return {O::Unavailable, open_error_};
    // The executable's file name, as a process list shows it; kernel threads and processes
    // whose executable cannot be read go by the kernel's short name.
    if (auto exe = link_at(dir_, "exe")) {
      if (auto name = file_name_of(without_deleted_mark(*exe))) return {O::Named, std::string(*name)};
    }
    if (auto text = read_at(dir_, "stat"))
      if (auto st = parse_proc_stat(*text)) return {O::Named, st->comm};
    if (signal_through(dir_, 0) != 0 && errno == ESRCH) return {O::NoProcess, {}};
    return {O::Unavailable, fmt::format("/proc/{} cannot be read", pid_)};
  }

  std::optional<std::uint64_t> session() override {
    if (dir_ < 0) return std::nullopt;
    return session_at(dir_);
  }

  qv::Status terminate_tree() override {
    const auto root = static_cast<std::uint32_t>(pid_);
    // Every process below the root, found through the parent links of the process table, and
    // each held by its /proc folder from the moment it is found: a child is taken only when its
    // own folder names a held parent that still holds its id, so none of them can be a process
    // that took over the id of one that ended in between.
    std::multimap<std::uint32_t, std::uint32_t> children;
    for (std::uint32_t p : list_pids())
      if (auto st = read_proc_stat(p)) children.emplace(st->ppid, p);
    struct Held {
      std::uint32_t pid;
      int dir;
    };
    std::vector<int> held;
    std::vector<Held> todo = {{root, dir_}};
    while (!todo.empty()) {
      Held parent = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(parent.pid);
      for (auto it = b; it != e; ++it) {
        int d = ::open(proc_path(it->second, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) continue;
        auto text = read_at(d, "stat");
        auto st = text ? parse_proc_stat(*text) : std::nullopt;
        if (!st || st->ppid != parent.pid || signal_through(parent.dir, 0) != 0) {
          ::close(d);
          continue;
        }
        held.push_back(d);
        todo.push_back({it->second, d});
      }
    }
    qv::Status result;
    if (signal_through(dir_, SIGKILL) != 0) result = err(fmt::format("kill {}: {}", pid_, last_os_error()));
    for (int d : held) {
      if (result) (void)signal_through(d, SIGKILL);
      ::close(d);
    }
    return result;
  }

 private:
  std::uint64_t pid_;
  int dir_;
  std::string open_error_;
};

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5 and later; older headers lack the name
#endif

// The effective user and group ids of the "Uid:" and "Gid:" lines of /proc/PID/status.
std::optional<std::pair<std::uint64_t, std::uint64_t>> effective_ids(std::string_view status) {
  std::optional<std::uint64_t> uid, gid;
  while (!status.empty()) {
    std::size_t lf = status.find('\n');
    std::string_view line = status.substr(0, lf);
    status = lf == std::string_view::npos ? std::string_view{} : status.substr(lf + 1);
    bool is_uid = line.starts_with("Uid:"), is_gid = line.starts_with("Gid:");
    if (!is_uid && !is_gid) continue;
    line.remove_prefix(4);
    std::uint64_t ids[2] = {0, 0};
    for (std::uint64_t& id : ids) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (ec != std::errc()) return std::nullopt;
      line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    (is_uid ? uid : gid) = ids[1];
  }
  if (!uid || !gid) return std::nullopt;
  return std::make_pair(*uid, *gid);
}

// The peer of an accepted connection: a pidfd of the very process that connected (where the
// kernel gives it, SO_PEERPIDFD; else one opened by its id and accepted only when that process
// runs with the credentials the socket recorded at connection), and its /proc folder, opened
// while that pidfd's process still ran.
class HeldPeer final : public ClientProcess {
 public:
  explicit HeldPeer(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
    pid_ = static_cast<std::uint32_t>(cred.pid);
    int pidfd = -1;
    socklen_t plen = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &plen) != 0) {
      if (errno != ENOPROTOOPT && errno != EINVAL) {  // the process that connected has ended
        error_ = ESRCH;
        return;
      }
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
      if (pidfd < 0) {
        error_ = errno;
        return;
      }
    }
    pidfd_ = pidfd;
    dir_ = ::open(proc_path(pid_, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto ids = dir_ >= 0 && signal_through(pidfd_, 0) == 0 ? effective_ids(read_at(dir_, "status").value_or(""))
                                                           : std::nullopt;
    if (!ids || ids->first != cred.uid || ids->second != cred.gid) {
      error_ = ESRCH;
      drop();
      return;
    }
    account_ = account_of_process(dir_, static_cast<std::uint32_t>(cred.uid));
  }
  ~HeldPeer() override { drop(); }
  HeldPeer(const HeldPeer&) = delete;
  HeldPeer& operator=(const HeldPeer&) = delete;

  bool identified() const { return pid_ != 0; }
  std::uint32_t pid() const override { return pid_; }
  // The path it was started from, also once a package upgrade has replaced that file.
  std::optional<std::string> image_path() override {
    if (dir_ < 0) return std::nullopt;
    auto link = link_at(dir_, "exe");
    if (!link) return std::nullopt;
    return std::string(without_deleted_mark(*link));
  }
  std::optional<std::uint64_t> session() override {
    if (dir_ < 0) return std::nullopt;
    return session_at(dir_);
  }
  std::optional<std::uint32_t> share_account() const override { return account_; }
  qv::Result<RequestingProcess> open_requesting() override {
    int fd = pidfd_ < 0 ? -1 : ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return err(fmt::format("open the requesting process {} ({})", pid_, pidfd_ < 0 ? error_ : errno));
    ProcessHandle handle(fd);
    auto exe = image_path();
    if (!exe) return err(fmt::format("read the requesting process's path ({})", last_os_error_code()));
    // The real uid: the "Uid:" line's first field, as the session of a process without a login uid.
    auto uid = session_from_proc(std::nullopt, read_at(dir_, "status").value_or(""));
    if (!uid) return err(fmt::format("read the requesting process's session ({})", last_os_error_code()));
    return RequestingProcess{*exe, std::move(handle), static_cast<std::uint32_t>(*uid), pid_};
  }

 private:
  void drop() {
    if (dir_ >= 0) ::close(dir_);
    if (pidfd_ >= 0) ::close(pidfd_);
    dir_ = pidfd_ = -1;
  }
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
  int dir_ = -1;
  int error_ = ESRCH;
  std::optional<std::uint32_t> account_;
};

}  // namespace

std::unique_ptr<ClientProcess> hold_connected_client(std::intptr_t connection) {
  auto peer = std::make_unique<HeldPeer>(static_cast<int>(connection));
  if (!peer->identified()) return nullptr;
  return peer;
}

std::optional<std::uint64_t> session_from_proc(const std::optional<std::string>& loginuid,
                                               std::string_view status) {
  constexpr std::uint64_t kUnset = 4294967295u;  // (uid_t)-1: no login uid recorded
  if (loginuid) {
    std::string_view t = *loginuid;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && v != kUnset) return v;
  }
  while (!status.empty()) {
    std::size_t lf = status.find('\n');
    std::string_view line = status.substr(0, lf);
    status = lf == std::string_view::npos ? std::string_view{} : status.substr(lf + 1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint64_t uid = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), uid).ec == std::errc()) return uid;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> system_session_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  int dir = ::open(proc_path(pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  auto s = session_at(dir);
  ::close(dir);
  return s;
}

std::unique_ptr<KillTarget> open_kill_target(std::uint64_t pid) {
  if (!fits_pid(pid)) return nullptr;
  int dir = ::open(proc_path(static_cast<std::uint32_t>(pid), "").c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && (errno == ENOENT || errno == ESRCH)) return nullptr;
  std::string why = dir < 0 ? last_os_error() : std::string();
  return std::make_unique<ProcTarget>(pid, dir, std::move(why));
}

qv::Status terminate_missing_process(std::uint64_t pid) {
  return err(fmt::format("kill {}: {}", pid, os_error_text(ESRCH)));
}

}  // namespace qv::helper
