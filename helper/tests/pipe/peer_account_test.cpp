// Whose share a connection counts against: the walk from a peer's user namespace up to the
// helper's, over a fake chain of namespaces.
#include <gtest/gtest.h>

#include <vector>

#include "pipe/peer_account.h"

namespace {

using namespace qv::helper;

constexpr std::uint64_t kHelperNs = 4026531837;
constexpr std::uint32_t kPeerUid = 231077;  // a subordinate id, as the socket reports it

// A chain of namespaces from the peer's up; a missing field cannot be read, and the walk cannot
// go up past the last one.
struct Level {
  std::optional<std::uint64_t> id;
  std::optional<std::uint32_t> owner;
};

class FakeWalk final : public UserNamespaceWalk {
 public:
  explicit FakeWalk(std::vector<Level> chain) : chain_(std::move(chain)) {}
  std::optional<std::uint64_t> id() override { return chain_[at_].id; }
  std::optional<std::uint32_t> owner() override { return chain_[at_].owner; }
  bool up() override {
    if (at_ + 1 >= chain_.size()) return false;
    ++at_;
    return true;
  }

 private:
  std::vector<Level> chain_;
  std::size_t at_ = 0;
};

struct Case {
  const char* what;
  std::vector<Level> chain;
  std::optional<std::uint32_t> account;
};

TEST(PeerAccount, CountsAPeerAgainstTheAccountThatOwnsItsNamespaces) {
  const Case cases[] = {
      {"in the helper's namespace: its own uid", {{kHelperNs, 0}}, kPeerUid},
      {"one namespace below: its owner", {{7, 1000}, {kHelperNs, 0}}, 1000u},
      {"nested: the owner right below the helper's, not the mapped id that made the inner one",
       {{9, 231072}, {8, 1000}, {kHelperNs, 0}}, 1000u},
      {"an inner owner unreadable does not matter", {{9, std::nullopt}, {8, 1000}, {kHelperNs, 0}}, 1000u},
      {"the owner below the helper's unreadable", {{7, std::nullopt}, {kHelperNs, 0}}, std::nullopt},
      {"its namespace unreadable", {{std::nullopt, 1000}, {kHelperNs, 0}}, std::nullopt},
      {"a parent unreadable", {{7, 1000}, {std::nullopt, 0}, {kHelperNs, 0}}, std::nullopt},
      {"no way up to the helper's (it sits outside it)", {{7, 1000}, {6, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeWalk walk(c.chain);
    EXPECT_EQ(account_of_peer(kPeerUid, &walk, kHelperNs), c.account) << c.what;
  }
  EXPECT_EQ(account_of_peer(kPeerUid, nullptr, kHelperNs), std::nullopt) << "no namespace at all";
}

TEST(PeerAccount, AChainThatNeverReachesTheHelpersNamespaceEndsAtTheKernelsDepth) {
  std::vector<Level> deep;
  for (int i = 0; i <= kMaxUserNamespaceDepth; ++i) deep.push_back({100u + static_cast<std::uint64_t>(i), 1000});
  deep.push_back({kHelperNs, 0});
  FakeWalk too_deep(deep);
  EXPECT_EQ(account_of_peer(kPeerUid, &too_deep, kHelperNs), std::nullopt);

  deep.erase(deep.begin());  // the deepest nesting the kernel allows
  FakeWalk deepest(deep);
  EXPECT_EQ(account_of_peer(kPeerUid, &deepest, kHelperNs), 1000u);
}

}  // namespace
