// Linux back end of request serving: the image name comes from /proc, termination is SIGKILL to
// the process and every process below it in the parent tree.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

ImageLookup system_image_name(std::uint64_t pid) {
  using O = ImageLookup::Outcome;
  if (!fits_pid(pid)) return {O::NoProcess, {}};
  const auto id = static_cast<std::uint32_t>(pid);
  auto gone = [&]() -> std::optional<ImageLookup> {
    struct stat st {};
    if (::stat(proc_path(id, "").c_str(), &st) == 0) return std::nullopt;
    if (errno == ENOENT || errno == ESRCH) return ImageLookup{O::NoProcess, {}};
    return ImageLookup{O::Unavailable, last_os_error()};
  };
  if (auto g = gone()) return *g;
  // The executable's file name, as a process list shows it; kernel threads and processes
  // whose executable cannot be read go by the kernel's short name.
  if (auto exe = process_image_path_of(id)) {
    std::string_view link = *exe;
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
    if (auto name = file_name_of(link)) return {O::Named, std::string(*name)};
  }
  if (auto st = read_proc_stat(id)) return {O::Named, st->comm};
  if (auto g = gone()) return *g;
  return {O::Unavailable, fmt::format("{} cannot be read", proc_path(id, ""))};
}

qv::Status terminate_process_tree(std::uint64_t pid) {
  if (!fits_pid(pid)) return err(fmt::format("kill {}: {}", pid, os_error_text(ESRCH)));
  const auto root = static_cast<pid_t>(pid);

  // Every process below the root, found through the parent links of the process table.
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (std::uint32_t p : list_pids())
    if (auto st = read_proc_stat(p)) children.emplace(st->ppid, p);
  std::vector<std::uint32_t> tree;
  std::vector<std::uint32_t> todo = {static_cast<std::uint32_t>(root)};
  while (!todo.empty()) {
    std::uint32_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      tree.push_back(it->second);
      todo.push_back(it->second);
    }
  }

  if (::kill(root, SIGKILL) != 0) return err(fmt::format("kill {}: {}", pid, last_os_error()));
  for (std::uint32_t p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
  return {};
}

}  // namespace qv::helper
