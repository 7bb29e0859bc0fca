#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "hosts_writer.h"
#include "qv/os_error.h"
#include "service_process.h"

namespace qv::helper {

std::filesystem::path system_hosts_path() { return "/etc/hosts"; }

namespace {

// Writes all of `bytes` at the descriptor's current offset.
int write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Whether the file is itself a mount point (a file bound over it, as containers do with
// /etc/hosts): it then lies on another mount than its folder and cannot be renamed over.
bool is_mount_point(const std::filesystem::path& file) {
  struct statx a {}, b {};
  std::string dir = file.parent_path().string();
  if (dir.empty()) dir = ".";
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &a) != 0) return false;
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &b) != 0) return false;
  if (!(a.stx_mask & STATX_MNT_ID) || !(b.stx_mask & STATX_MNT_ID)) return false;
  return a.stx_mnt_id != b.stx_mnt_id;
}

// The mount-point case: the new text is written over the old from the start and the file cut to
// its length only afterwards.
int write_in_place(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  int e = write_all(fd, bytes);
  if (e == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

}  // namespace

qv::Status replace_hosts_file(const std::filesystem::path& given, const std::string& bytes) {
  // A hosts file that is a link to the real one is replaced where it points.
  std::error_code ec;
  std::filesystem::path path = given;
  if (std::filesystem::is_symlink(given, ec)) {
    auto real = std::filesystem::canonical(given, ec);
    if (!ec) path = real;
  }
  if (is_mount_point(path)) {
    if (int e = write_in_place(path, bytes)) return qv::err(qv::os_error_text(e));
    return {};
  }
  struct stat old {};
  bool existed = ::stat(path.c_str(), &old) == 0;
  std::string tmpl = (path.parent_path() / ".hosts.qorva-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return qv::err(qv::last_os_error());
  auto fail = [&](int e) -> qv::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return qv::err(qv::os_error_text(e));
  };
  // The new file keeps the old one's mode and owner (0644 for a new one).
  ::fchmod(fd, existed ? (old.st_mode & 07777) : 0644);
  if (existed) (void)::fchown(fd, old.st_uid, old.st_gid);
  if (int e = write_all(fd, bytes)) return fail(e);
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    if (e != EBUSY) return qv::err(qv::os_error_text(e));
    // Bound over by a mount that statx could not tell apart.
    if (int e2 = write_in_place(path, bytes)) return qv::err(qv::os_error_text(e2));
  }
  return {};
}

void flush_dns_cache() {
  for (const char* p : {"/usr/bin/resolvectl", "/bin/resolvectl"}) {
    if (::access(p, X_OK) == 0) {
      (void)run_program(p, {"flush-caches"});
      return;
    }
  }
}

}  // namespace qv::helper
