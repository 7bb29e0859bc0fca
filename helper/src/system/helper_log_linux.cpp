#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "helper_log.h"
#include "qv/log.h"

namespace qv::helper {

LogTime local_log_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::filesystem::path helper_log_dir() { return "/var/log/qorva"; }

void tell_administrator(std::string_view message) {
  // The journal takes each line of the standard error for a record of its own.
  std::string line = "qorva-helper: " + qv::log::one_line(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

// Creates the missing folders of `dir`, each writable by its owner only.
void create_folders(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    (void)::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

}  // namespace

bool append_log_line(const std::filesystem::path& dir, std::string_view line) {
  std::string d = dir.string();
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    create_folders(d);
  }
  // The folder is held open from the check to the open of the file, so it cannot be swapped for
  // a link in between; a link in its place does not open at all.
  int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  if (::fstat(dfd, &st) != 0 || st.st_uid != 0) {
    ::close(dfd);
    return false;
  }
  int fd = ::openat(dfd, "helper.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dfd);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace qv::helper
