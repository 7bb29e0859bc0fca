#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qv/os_error.h"
#include "update_staging.h"

namespace qv::helper {

void StagedFileHandle::close() {
  if (valid()) ::close(static_cast<int>(native_));
  native_ = kNone;
}

qv::Status stage_package(const std::string& path, std::string_view bytes,
                         std::optional<StagedPackage>& staged, std::string& readback) {
  // Only the helper (root) may read the copy; O_EXCL with O_NOFOLLOW never follows a planted link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("stage " + path + ": " + last_os_error());
  staged.emplace(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n == 0 ? std::string("failed to write whole buffer") : last_os_error();
      ::close(fd);
      return err("stage write: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err("stage write: " + last_os_error());

  int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return err("reopen staged package: " + last_os_error());
  staged->handle() = StagedFileHandle(rfd);
  readback.clear();
  readback.reserve(bytes.size());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(rfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("read staged package: " + last_os_error());
    if (n == 0) break;
    readback.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

std::string staging_folder() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t unix_time_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull / 100 * 100 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100 * 100;
}

void delete_file_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace qv::helper
