// Linux back end of request serving: the process to terminate is held as a descriptor of its
// /proc/PID folder (which serves as a pidfd); its image name and owner are read through it, and
// termination is SIGKILL through it, then to every process below it in the parent tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <map>

#include <fmt/format.h>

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
      std::string_view link = *exe;
      constexpr std::string_view kDeleted = " (deleted)";
      if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
      if (auto name = file_name_of(link)) return {O::Named, std::string(*name)};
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
    // Every process below the root, found through the parent links of the process table.
    std::multimap<std::uint32_t, std::uint32_t> children;
    for (std::uint32_t p : list_pids())
      if (auto st = read_proc_stat(p)) children.emplace(st->ppid, p);
    std::vector<std::uint32_t> tree;
    std::vector<std::uint32_t> todo = {root};
    while (!todo.empty()) {
      std::uint32_t p = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(p);
      for (auto it = b; it != e; ++it) {
        tree.push_back(it->second);
        todo.push_back(it->second);
      }
    }
    if (signal_through(dir_, SIGKILL) != 0)
      return err(fmt::format("kill {}: {}", pid_, last_os_error()));
    for (std::uint32_t p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
    return {};
  }

 private:
  std::uint64_t pid_;
  int dir_;
  std::string open_error_;
};

}  // namespace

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
