// Whose share of the reading slots a connection counts against. A process in a user namespace
// below the helper's own arrives with an id that namespace maps (one of an account's subordinate
// ids, as a rootless container uses them): its connections count against the account that owns
// the outermost namespace below the helper's, so one account holds one share however many ids it
// maps. The Linux back end reads the namespaces (/proc/PID/ns/user and the namespace ioctls);
// the decision here walks them through a port.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::helper {

// One user namespace of a peer's chain, and the steps up from it.
class UserNamespaceWalk {
 public:
  virtual ~UserNamespaceWalk() = default;
  // The namespace the walk stands at, by identity (its inode); none when it cannot be read.
  virtual std::optional<std::uint64_t> id() = 0;
  // The account that created it, as the helper's own namespace sees it; none when unreadable.
  virtual std::optional<std::uint32_t> owner() = 0;
  // Steps to its parent; false when the parent cannot be had.
  virtual bool up() = 0;
};

// User namespaces nest at most 32 deep below the initial one; a walk that has not reached the
// helper's namespace by then never will.
inline constexpr int kMaxUserNamespaceDepth = 32;

// The account a peer counts as: its own uid when it sits in the helper's namespace `helper_ns`,
// else the owner of the namespace of its chain right below the helper's. None when any of that
// cannot be read (no walk, an id, a parent or that owner unreadable, or no way up to `helper_ns`):
// such peers share one share of their own.
std::optional<std::uint32_t> account_of_peer(std::uint32_t peer_uid, UserNamespaceWalk* peer_ns,
                                             std::uint64_t helper_ns);

#ifndef _WIN32
// account_of_peer for the process whose /proc folder is open as `proc_dir` (held for the
// connection, so the namespaces read are that very process's) and whose uid is `peer_uid`.
std::optional<std::uint32_t> account_of_process(int proc_dir, std::uint32_t peer_uid);
#endif

}  // namespace qv::helper
