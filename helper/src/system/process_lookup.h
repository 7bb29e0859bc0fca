// Recognising processes by the executable they run: the sender of a pipe request, the running
// copies of the desktop app that an update closes and restarts, the helper that staged a package.
// Lookups fail quietly: a process that cannot be opened or examined is simply not found.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::helper {

// File names of the two programs, installed side by side in one folder.
#ifdef _WIN32
inline constexpr std::string_view kAppExeName = "qorva-desktop.exe";
inline constexpr std::string_view kHelperExeName = "qorva-helper.exe";
#else
inline constexpr std::string_view kAppExeName = "qorva-desktop";
inline constexpr std::string_view kHelperExeName = "qorva-helper";
#endif

// The helper's one comparison of two paths: the same length in UTF-8 bytes and equal byte for
// byte once the ASCII letters A to Z are lowered. Nothing else is normalised (no separators,
// trailing separators, ".", "..", short names or links).
bool same_path(std::string_view a, std::string_view b);

// The last component of a path (this OS's separators); none for a bare root, an empty path or a
// path ending in "." or "..".
std::optional<std::string_view> file_name_of(std::string_view path);
// The path without its last component and the separator before it; none when there is none.
std::optional<std::string_view> folder_of(std::string_view path);
// `folder` joined with `name` by this OS's separator (added only when the folder lacks one).
std::string join_path(std::string_view folder, std::string_view name);

// Maps a native device path ("\Device\HarddiskVolume3\Apps\x.exe") to its drive-letter form by
// asking, for each letter A to Z in turn, which device the letter names (`device_target` of
// "C:" gives the first target, or none). The first letter whose non-empty target begins the
// native path (ASCII case ignored) right before a backslash wins; none when no letter matches.
std::optional<std::string> drive_path_from_native(
    std::string_view native,
    const std::function<std::optional<std::string>(const std::string& device)>& device_target);

// An owned process handle (a pidfd on Linux), closed when the owner is discarded.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(std::intptr_t native) : native_(native) {}
  ProcessHandle(ProcessHandle&& o) noexcept : native_(o.release()) {}
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool valid() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    std::intptr_t n = native_;
    native_ = kNone;
    return n;
  }

  static constexpr std::intptr_t kNone = -1;

 private:
  std::intptr_t native_ = kNone;
};

// One running copy of the desktop app.
struct AppProcess {
  ProcessHandle handle;  // wait, terminate, read times and image path (Linux: a pidfd)
  std::uint32_t pid = 0;
  // Creation time in 100-nanosecond intervals since 1601-01-01 UTC (Windows FILETIME).
  std::uint64_t created = 0;
  // The Windows session of the process; on Linux the real user id it runs as.
  std::uint32_t session_id = 0;
  // The copy matched the app path but the file now standing there is not the one it runs.
  bool stale = false;
};

// The full path of the executable that process `pid` runs (Windows: drive-letter form), or none.
std::optional<std::string> process_image_path_of(std::uint32_t pid);
// The helper's own executable.
std::optional<std::string> own_image_path();

// Whether `pid` is a running process whose executable's file name is the helper's (ASCII case
// ignored), in any folder.
bool is_live_helper(std::uint32_t pid);

// The running copies of the app whose executable is `app_path`, in process-list order.
std::vector<AppProcess> find_app_processes(std::string_view app_path);

#ifdef _WIN32
// Windows handle-level queries (the handle needs PROCESS_QUERY_LIMITED_INFORMATION; neither
// opens nor closes it). `format` is 0 (Win32 path) or PROCESS_NAME_NATIVE.
std::optional<std::string> query_image_name(void* process, unsigned long format);
std::optional<std::string> process_image_path(void* process);
#endif

}  // namespace qv::helper
