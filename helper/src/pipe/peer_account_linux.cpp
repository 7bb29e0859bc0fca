// The user namespaces of a peer, read through the namespace files of /proc and the nsfs ioctls:
// a namespace is known by its inode, its owner and parent come from NS_GET_OWNER_UID and
// NS_GET_PARENT, both answered as the helper's own namespace sees them.
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peer_account.h"

namespace qv::helper {

namespace {

std::optional<std::uint64_t> namespace_id(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

class NsfsWalk final : public UserNamespaceWalk {
 public:
  explicit NsfsWalk(int fd) : fd_(fd) {}
  ~NsfsWalk() override {
    if (fd_ >= 0) ::close(fd_);
  }
  NsfsWalk(const NsfsWalk&) = delete;
  NsfsWalk& operator=(const NsfsWalk&) = delete;

  std::optional<std::uint64_t> id() override { return namespace_id(fd_); }
  std::optional<std::uint32_t> owner() override {
    uid_t uid = 0;
    if (fd_ < 0 || ::ioctl(fd_, NS_GET_OWNER_UID, &uid) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(uid);
  }
  bool up() override {
    int parent = fd_ < 0 ? -1 : ::ioctl(fd_, NS_GET_PARENT);
    if (parent < 0) return false;
    ::close(fd_);
    fd_ = parent;
    return true;
  }

 private:
  int fd_;
};

std::optional<std::uint64_t> helper_namespace() {
  static const std::optional<std::uint64_t> id = [] {
    int fd = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
    auto out = namespace_id(fd);
    if (fd >= 0) ::close(fd);
    return out;
  }();
  return id;
}

}  // namespace

std::optional<std::uint32_t> account_of_process(int proc_dir, std::uint32_t peer_uid) {
  std::optional<std::uint64_t> own = helper_namespace();
  if (!own || proc_dir < 0) return std::nullopt;
  int fd = ::openat(proc_dir, "ns/user", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  NsfsWalk walk(fd);
  return account_of_peer(peer_uid, &walk, *own);
}

}  // namespace qv::helper
