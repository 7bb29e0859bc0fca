#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_log.h"
#include "qv/fs.h"
#include "qv/os_error.h"

namespace qv::desktop {

namespace {
class PosixLogFileOps final : public LogFileOps {
 public:
  Status create_dirs(const std::filesystem::path& dir) override { return qv::create_dir_all(dir); }
  Result<Handle> open_append(const std::filesystem::path& file) override {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(last_os_error());
    return static_cast<Handle>(fd);
  }
  std::optional<std::uint64_t> length(Handle h) override {
    struct stat st {};
    if (::fstat(static_cast<int>(h), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::optional<std::size_t> write(Handle h, const char* data, std::size_t size,
                                   bool& interrupted) override {
    ssize_t n = ::write(static_cast<int>(h), data, size);
    if (n < 0) {
      interrupted = errno == EINTR;
      return std::nullopt;
    }
    return static_cast<std::size_t>(n);
  }
  void close(Handle h) override { ::close(static_cast<int>(h)); }
  bool remove(const std::filesystem::path& file) override { return ::unlink(file.c_str()) == 0; }
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
};
}  // namespace

LogFileOps& system_log_file_ops() {
  static PosixLogFileOps ops;
  return ops;
}

}  // namespace qv::desktop
