// Process lookup over /proc: the executable is the target of /proc/PID/exe, the handle a pidfd.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "process_lookup.h"
#include "process_lookup_linux.h"

namespace qv::helper {

namespace {

// A path without a file name matches nothing. ASCII case is ignored here too, because same_path
// lowers it.
bool same_name(std::string_view path, std::string_view name) {
  auto n = file_name_of(path);
  return n && same_path(*n, name);
}

// Unix seconds of the last boot, from /proc/stat.
std::optional<std::uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      std::uint64_t v = 0;
      // The prefix is six characters long and from_chars skips no blanks, so the number must start
      // right after it: "btime 1700000000" gives 1700000000.
      auto s = std::string_view(line).substr(6);
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) return v;
    }
  }
  return std::nullopt;
}

// stat follows links, so a /proc/PID/exe argument stands for the executable the process runs, even
// when another file now has its path. Device and inode number together identify a file. When
// either side cannot be examined the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<std::uint32_t> real_uid(std::uint32_t pid) {
  std::ifstream in(proc_path(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line lists the real, effective, saved and filesystem ids in that order, so the first
      // number is the real one.
      std::istringstream fields(line.substr(4));
      std::uint32_t uid = 0;
      if (fields >> uid) return uid;
    }
  }
  return std::nullopt;
}

ProcessHandle::~ProcessHandle() {
  if (valid()) ::close(static_cast<int>(native_));
}

std::optional<std::string> process_image_path_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_link(proc_path(pid, "exe"));
}

std::optional<std::string> own_image_path() { return read_link("/proc/self/exe"); }

bool is_live_helper(std::uint32_t pid) {
  if (pid == 0) return false;
  // An exited process keeps its /proc entry until it is reaped, so the entry alone does not prove
  // that it runs.
  auto stat = read_proc_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  auto exe = process_image_path_of(pid);
  // A helper whose file an update has since replaced still runs: the mark does not count.
  return exe && same_name(without_deleted_mark(*exe), kHelperExeName);
}

std::vector<AppProcess> find_app_processes(std::string_view app_path) {
  std::vector<AppProcess> out;
  auto name = file_name_of(app_path);
  if (!name) return out;
  const std::string app(app_path);
  const auto btime = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);

  for (std::uint32_t pid : list_pids()) {
    auto link = process_image_path_of(pid);
    // The file name is tested first, so a pidfd is opened just for likely matches. The full path
    // is compared once the handle is held.
    if (!link || !same_name(without_deleted_mark(*link), *name)) continue;

    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    // The handle owns the descriptor from here on, so every later continue closes it.
    ProcessHandle handle(fd);
    // Examine again through the open handle's pid, so a pid reused in between is not taken.
    auto stat = read_proc_stat(pid);
    auto again = process_image_path_of(pid);
    if (!stat || stat->state == 'Z' || !again || *again != *link) continue;
    bool deleted = false;
    std::string image(without_deleted_mark(*link, &deleted));
    if (!same_path(image, app)) continue;
    auto uid = real_uid(pid);
    // The creation time cannot be derived without the boot time and the tick rate, so without them
    // no copy is listed at all.
    if (!uid || !btime || ticks <= 0) continue;

    AppProcess p;
    p.handle = std::move(handle);
    p.pid = pid;
    // 100-ns intervals since 1601: Unix start seconds plus the 1601-to-1970 offset.
    constexpr std::uint64_t kEpochOffset = 116444736000000000ull;
    // With a boot time of 1700000000, 250 start ticks and 100 ticks per second, the sum is
    // 116444736000000000 + 17000000000000000 + 25000000 = 133444736025000000. Multiplying before
    // dividing keeps the fraction of a second.
    p.created = kEpochOffset + *btime * 10000000ull +
                stat->start_ticks * 10000000ull / static_cast<std::uint64_t>(ticks);
    p.session_id = *uid;
    // The mark covers a file that was deleted or replaced. The comparison covers a path that now
    // leads to another file, or to none, while the link carries no mark.
    p.stale = deleted || !same_file(proc_path(pid, "exe"), app);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qv::helper

namespace qv::helper {

std::string proc_path(std::uint32_t pid, std::string_view entry) {
  std::string p = "/proc/" + std::to_string(pid);
  if (!entry.empty()) {
    p += '/';
    p += entry;
  }
  return p;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without reporting an error, so a result that fills the whole
  // buffer may be incomplete and counts as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string_view without_deleted_mark(std::string_view link, bool* marked) {
  constexpr std::string_view kDeletedMark = " (deleted)";
  // The link must be longer than the mark, so the path that remains is never empty.
  bool m = link.size() > kDeletedMark.size() && link.ends_with(kDeletedMark);
  if (marked) *marked = m;
  return m ? link.substr(0, link.size() - kDeletedMark.size()) : link;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  std::size_t open = text.find('(');
  // The last parenthesis ends the name, since the name may contain some itself: "42 (a) b) S 1
  // ..." gives the name "a) b", state S and parent 1.
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name, counted from 3 (state) as proc(5) numbers them.
  std::istringstream rest{std::string(text.substr(close + 1))};
  std::string field;
  for (int n = 3; rest >> field; ++n) {
    if (n == 3) {
      st.state = field.empty() ? '?' : field[0];
    } else if (n == 4) {
      if (std::from_chars(field.data(), field.data() + field.size(), st.ppid).ec != std::errc())
        return std::nullopt;
    } else if (n == 22) {
      if (std::from_chars(field.data(), field.data() + field.size(), st.start_ticks).ec !=
          std::errc())
        return std::nullopt;
      return st;
    }
  }
  // Text that ends before field 22 gives none, even when the state and the parent were read.
  return std::nullopt;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  std::ifstream in(proc_path(pid, "stat"));
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_proc_stat(text);
}

std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    // The whole name must be a number that fits 32 bits: "4321" is taken, while "self", "12a" and
    // "4294967296" are not.
    if (ec == std::errc() && end == n.data() + n.size() && pid != 0) pids.push_back(pid);
  }
  ::closedir(d);
  // readdir promises no order, so the ascending order is made here.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace qv::helper
