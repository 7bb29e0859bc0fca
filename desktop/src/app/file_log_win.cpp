#include <windows.h>

#include "file_log.h"
#include "qv/fs.h"
#include "qv/os_error.h"

namespace qv::desktop {

namespace {
class WinLogFileOps final : public LogFileOps {
 public:
  Status create_dirs(const std::filesystem::path& dir) override { return qv::create_dir_all(dir); }
  Result<Handle> open_append(const std::filesystem::path& file) override {
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err(last_os_error());
    return reinterpret_cast<Handle>(h);
  }
  std::optional<std::uint64_t> length(Handle h) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  std::optional<std::size_t> write(Handle h, const char* data, std::size_t size,
                                   bool& interrupted) override {
    interrupted = false;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
    if (!WriteFile(reinterpret_cast<HANDLE>(h), data, want, &n, nullptr)) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  void close(Handle h) override { CloseHandle(reinterpret_cast<HANDLE>(h)); }
  bool remove(const std::filesystem::path& file) override { return DeleteFileW(file.c_str()) != 0; }
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
  }
};
}  // namespace

LogFileOps& system_log_file_ops() {
  static WinLogFileOps ops;
  return ops;
}

}  // namespace qv::desktop
