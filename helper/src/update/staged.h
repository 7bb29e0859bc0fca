// Staged update packages: the copies "qorva-update-{stager pid}-{unix ns}.msi" that the helper
// keeps in its staging folder while it installs them, found again with their age. The command
// line's `install` asks whether one is recent (an update is being installed); the resumption at
// service start finds those whose stager has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::helper {

// A package is recent while the whole seconds of its age are at most this (1799.9 s is recent,
// 1800.0 s is not).
inline constexpr std::int64_t kRecentStagedSeconds = 1799;

struct StagedPackageEntry {
  std::filesystem::path path;     // the scanned folder joined with the name as listed
  std::chrono::nanoseconds age;   // from the last write to the moment it was examined
};

// One directory entry as a listing gives it.
struct StagedDirEntry {
  std::string name;               // as text, unpaired surrogates replaced by U+FFFD
  std::filesystem::path path;     // folder joined with the listed name
  std::int64_t last_write_ns = 0; // Unix time of the last write, in nanoseconds
  bool reparse_point = false;     // a link or junction (Windows): never a staged package
};

// What the listing needs of the system; the real one is system_staged_port().
struct StagedPort {
  std::vector<std::filesystem::path> folders;
  // The entries of one folder in listing order; none when the folder cannot be listed.
  std::function<std::optional<std::vector<StagedDirEntry>>(const std::filesystem::path&)> list;
  // Whether the entry belongs to SYSTEM or the Administrators (root on Linux): only those count,
  // so a file that another account managed to put in the staging folder is no staged package.
  std::function<bool(const std::filesystem::path&)> trusted_owner;
  // The current Unix time in nanoseconds.
  std::function<std::int64_t()> now_ns;
};

// The scanned folder: the staging folder (update_staging.h). On Windows links and junctions among
// its entries are passed over, and each entry's owner is read from a handle on the entry itself.
StagedPort system_staged_port();

// Whether a name, ASCII letters lowered, begins with "qorva-update-" and ends with ".msi".
bool is_staged_name(std::string_view name);

std::vector<StagedPackageEntry> list_staged_packages(const StagedPort& port);
std::vector<StagedPackageEntry> list_staged_packages();

bool is_recent(const StagedPackageEntry& entry);
// True when at least one listed package is recent.
bool update_in_progress(const StagedPort& port);
bool update_in_progress();
// The recent entries of `entries`, in order.
std::vector<const StagedPackageEntry*> recent_packages(const std::vector<StagedPackageEntry>& entries);

// The stager pid written in a staged file name ("qorva-update-4321-17.msi" gives 4321); none
// for any other name.
std::optional<std::uint32_t> stager_pid_of_name(std::string_view file_name);
// The same for a path's file name, which must be valid Unicode text.
std::optional<std::uint32_t> stager_pid(const std::filesystem::path& path);
// A path's file name as text; none when it has none or it is not valid Unicode.
std::optional<std::string> strict_file_name(const std::filesystem::path& path);

// Finishes, at service start, what an ended helper instance left staged (update_resume.cpp).
void resume_interrupted_update();

}  // namespace qv::helper
