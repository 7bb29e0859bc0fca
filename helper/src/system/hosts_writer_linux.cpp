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

// Reads the whole file from its start.
int read_all(int fd, std::string& out) {
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The mount-point case: the room for the new text is reserved before any byte changes (a full
// disk fails there), the new text is written over the old from the start and the file cut to its
// length only afterwards. When a write still fails, the original bytes are put back, so a failed
// write leaves the file as it was.
int write_in_place(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  std::string original;
  if (int e = read_all(fd, original)) {
    ::close(fd);
    return e;
  }
  auto restore = [&](int e) {
    (void)::ftruncate(fd, static_cast<off_t>(original.size()));
    if (::lseek(fd, 0, SEEK_SET) == 0) (void)write_all(fd, original);
    (void)::fsync(fd);
    ::close(fd);
    return e;
  };
  if (bytes.size() > original.size()) {
    if (int e = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()))) return restore(e);
  }
  int e = write_all(fd, bytes);
  if (e == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (e != 0) return restore(e);
  if (::close(fd) != 0) return errno;
  return 0;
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
