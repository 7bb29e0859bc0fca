/*
 * Stages a package with plain POSIX calls and later proves that its path still leads to the same
 * file. The folder is prepared first, the package is then written, reopened and read back, and the
 * descriptor of that second open stays with the StagedPackage. confirm_path compares that
 * descriptor with whatever the path names at the time of the call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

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
  // Set only after the exclusive create has succeeded. Any earlier, a name already taken would
  // lead to the deletion of a file that this call did not make.
  staged.emplace(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written is no failure; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise the loop could spin without progress.
    if (n <= 0) {
      std::string why = n == 0 ? std::string("failed to write whole buffer") : last_os_error();
      ::close(fd);
      return err("stage write: " + why);
    }
    // A write may take fewer bytes than asked, so the next round continues from where this one
    // ended.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return err("stage write: " + last_os_error());

  int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return err("reopen staged package: " + last_os_error());
  // Ownership passes on before the first read, so the error return below needs no close of its
  // own. The local rfd stays usable because staged keeps it open.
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

qv::Status prepare_private_folder(const std::string& path) {
  // The folders above it: made when missing (mode 0755), never changed.
  std::filesystem::path p(path);
  std::error_code ec;
  if (!p.parent_path().empty()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return err(fmt::format("{}: {}", p.parent_path().string(), os_error_text(ec.value())));
  }
  // An existing entry is accepted here and judged below, through the descriptor. The mode given to
  // mkdir has no effect on a folder that already exists.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return err(path + ": " + last_os_error());
  // Opening once and then using fstat and fchmod on the descriptor ties the checks and the change
  // to one folder, even if the path were renamed in between. O_NOFOLLOW makes a link at the last
  // component fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(path + ": " + last_os_error());
  // The mask 07777 also covers the set-id and sticky bits, so a folder found with 0755 or 01700 is
  // set back to exactly 0700.
  struct stat st {};
  qv::Status result;
  if (::fstat(fd, &st) != 0) {
    result = err(path + ": " + last_os_error());
  } else if (st.st_uid != ::geteuid()) {
    result = err(path + ": owned by another account");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = err(path + ": " + last_os_error());
  }
  ::close(fd);
  return result;
}

std::string staging_folder_path() { return "/var/lib/qorva/staging"; }

qv::Result<StagingPlace> staging_folder() {
  const std::string folder = staging_folder_path();
  // /var/lib is root's alone, so the checked folder stays the one its path names.
  if (auto s = prepare_private_folder(folder); !s) return err("stage " + s.error());
  return StagingPlace{folder, nullptr};
}

qv::Status StagedPackage::confirm_path() const {
  struct stat held {}, named {};
  if (!handle_.valid() || ::fstat(static_cast<int>(handle_.native()), &held) != 0)
    return err("stage " + file_path_ + ": the staged copy is no longer held");
  // lstat does not follow a link, so a symbolic link at the path is compared as itself and does
  // not match, even if it points to the staged file.
  if (::lstat(file_path_.c_str(), &named) != 0) return err("stage " + file_path_ + ": " + last_os_error());
  // An inode number is unique only within its device, so both must agree.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return err("stage " + file_path_ + ": the path no longer names the staged copy");
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t unix_time_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  // Cut to steps of 100 ns, the unit of the Windows clock: 123456789 ns within the second become
  // 123456700.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull / 100 * 100 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100 * 100;
}

void delete_file_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace qv::helper
