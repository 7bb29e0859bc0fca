// The command bodies' Linux back end: `xdg-open` for addresses, and a kill of the process tree
// in place of `taskkill /F /T /PID`.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "commands.h"
#include "qv/fs.h"
#include "qv/os_error.h"

extern char** environ;

namespace qv::desktop {

namespace {

// taskkill's exit codes for a process that does not exist and for one it may not end.
constexpr int kTaskkillNotFound = 128;
constexpr int kTaskkillDenied = 1;

// The parent of every process, from /proc/PID/stat (the field after the parenthesised name).
std::multimap<std::uint64_t, std::uint64_t> children_by_parent() {
  std::multimap<std::uint64_t, std::uint64_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    std::uint64_t pid = 0;
    auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (e != std::errc() || p != name.data() + name.size()) continue;
    auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    // ") S PPID ..."
    std::size_t start = stat->find(' ', close + 2);
    if (start == std::string::npos) continue;
    std::uint64_t ppid = 0;
    const char* b = stat->data() + start + 1;
    std::from_chars(b, stat->data() + stat->size(), ppid);
    out.emplace(ppid, pid);
  }
  return out;
}

void collect_descendants(const std::multimap<std::uint64_t, std::uint64_t>& tree,
                         std::uint64_t pid, std::vector<std::uint64_t>& out) {
  auto [b, e] = tree.equal_range(pid);
  for (auto it = b; it != e; ++it) {
    if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
    out.push_back(it->second);
    collect_descendants(tree, it->second, out);
  }
}

}  // namespace

Result<int> system_run_taskkill(std::uint64_t pid) {
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return kTaskkillNotFound;
  std::vector<std::uint64_t> descendants;
  collect_descendants(children_by_parent(), pid, descendants);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
    return errno == ESRCH ? kTaskkillNotFound : kTaskkillDenied;
  for (std::uint64_t child : descendants) ::kill(static_cast<pid_t>(child), SIGKILL);
  return 0;
}

Status system_open_url(const std::string& url) {
  // The address is one argument of the opener: no shell ever reads it.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  int rc = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return err(os_error_text(rc));
  // Not waited for here: a detached reaper collects the opener when it ends.
  try {
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace qv::desktop
