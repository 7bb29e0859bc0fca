/*
 * Supplies the Linux side of the staged package search: folder listing, owner check, clock and
 * strict file names. system_staged_port bundles the first three with the staging folder for
 * list_staged_packages to call.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "qv/utf.h"
#include "staged.h"
#include "update_staging.h"

namespace qv::helper {

namespace {

std::optional<std::vector<StagedDirEntry>> list_folder(const std::filesystem::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<StagedDirEntry> out;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The entry is examined relative to the open folder, and a link gives its own times. One that
    // has vanished since it was read is passed over.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The path keeps the name's bytes as listed, so it still opens the file when the text form
    // differs.
    out.push_back({qv::utf32_to_utf8(qv::utf8_to_utf32(name)), folder / name, mtime});
  }
  ::closedir(d);
  return out;
}

bool owned_by_root(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reads the owner of a link itself, not of its target.
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

StagedPort system_staged_port() {
  return StagedPort{{std::filesystem::path(staging_folder_path())}, list_folder, owned_by_root, now_ns};
}

std::optional<std::string> strict_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !qv::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace qv::helper
