/*
 * Creates folders, reads whole files and replaces files through POSIX calls, with errno turned
 * into the error text of the result. A replacement keeps a strict order: write a new temporary
 * file, fsync, close, rename. Renaming before the flush could leave the target incomplete after a
 * crash.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "qv/fs.h"
#include "qv/os_error.h"

namespace qv {

Status create_dir_all(const fs::path& dir) {
  std::string p = dir.string();
  if (p.empty()) return err(os_error_text(ENOENT));
  // Walk the components, creating each one that is missing.
  for (std::size_t i = 1; i <= p.size(); ++i) {
    // Starting at 1 keeps a leading "/" from giving an empty part: "/a/b" makes "/a", then "/a/b".
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return err(last_os_error());
  }
  // mkdir also reports EEXIST for a plain file, so this last look decides whether the path really
  // is a folder.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return err(last_os_error());
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_replace(const fs::path& path, std::string_view bytes) {
  std::random_device rd;
  fs::path tmp = path;
  // Staying in the target's folder keeps the rename within one file system, where it replaces the
  // target in one step.
  tmp += ".tmp" + std::to_string(rd());
  // O_EXCL makes a name already in use an error instead of overwriting that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err(last_os_error());
  auto fail = [&](int e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n == 0 ? EIO : errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor must not be closed a second time after a failed close, so this path does not go
  // through fail.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  return {};
}

}  // namespace qv
