#include "peer_account.h"

namespace qv::helper {

std::optional<std::uint32_t> account_of_peer(std::uint32_t peer_uid, UserNamespaceWalk* peer_ns,
                                             std::uint64_t helper_ns) {
  if (!peer_ns) return std::nullopt;
  std::optional<std::uint64_t> at = peer_ns->id();
  if (!at) return std::nullopt;
  if (*at == helper_ns) return peer_uid;
  for (int depth = 0; depth < kMaxUserNamespaceDepth; ++depth) {
    // Only the owner of the namespace right below the helper's is an account of the helper's
    // machine; the owners further down are ids that namespace maps.
    std::optional<std::uint32_t> owner = peer_ns->owner();
    if (!peer_ns->up()) return std::nullopt;
    at = peer_ns->id();
    if (!at) return std::nullopt;
    if (*at == helper_ns) return owner;
  }
  return std::nullopt;
}

}  // namespace qv::helper
