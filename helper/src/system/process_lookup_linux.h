// Reading the Linux process table under /proc, for the lookups and for process termination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::helper {

// "/proc/{pid}/{entry}".
std::string proc_path(std::uint32_t pid, std::string_view entry);
// The target of a symbolic link; none when it cannot be read.
std::optional<std::string> read_link(const std::string& path);

// The executable's path out of a /proc/PID/exe link. The kernel appends " (deleted)" to the link
// of a process whose executable file was deleted or replaced since it started (as a package
// upgrade replaces a running program); the path is the one the process was started from, without
// that mark. `marked` (when given) tells whether the mark was there.
std::string_view without_deleted_mark(std::string_view link, bool* marked = nullptr);

// The fields of /proc/PID/stat the helper uses.
struct ProcStat {
  std::string comm;          // the kernel's short name of the process (at most 15 bytes)
  char state = '?';          // R, S, D, Z (exited, not yet reaped), ...
  std::uint32_t ppid = 0;
  std::uint64_t start_ticks = 0;  // start time in clock ticks after boot
};
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

// The real user id of a process, from /proc/PID/status.
std::optional<std::uint32_t> real_uid(std::uint32_t pid);
// Parses the text of /proc/PID/stat (the name may hold blanks and parentheses).
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The ids of every process in /proc, ascending.
std::vector<std::uint32_t> list_pids();

}  // namespace qv::helper
