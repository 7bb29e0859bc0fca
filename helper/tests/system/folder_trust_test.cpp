// The checks of the helper's own folders on a fake of the system: whoever made a folder of the
// chain, it is used only when no other account could have changed it. Wine makes neither
// junctions nor folders of other accounts, so these cases are shown here on the fake; the
// Windows tests run what Wine can make for real.
#include <gtest/gtest.h>

#include "support/fake_folders.h"
#include "system/folder_trust.h"

namespace qv::helper {
namespace {

using testing::FakeFolders;
using testing::kGood;

const std::string kBase = "C:\\ProgramData\\Qorva";
const std::string kStaging = kBase + "\\staging";
const std::vector<FolderStep> kChain = {{kBase, FolderKind::Shared}, {kStaging, FolderKind::Private}};

TEST(FolderTrust, JunctionsAndOtherAccountsFoldersOnAFakeSinceWineMakesNeither) {
  FolderFacts junction = kGood;
  junction.reparse_point = true;
  FolderFacts foreign = kGood;
  foreign.trusted_owner = false;
  FolderFacts open_acl = kGood;
  open_acl.others_may_change = true;
  FolderFacts file = kGood;
  file.is_folder = false;
  struct Case {
    const char* what;
    std::map<std::string, FolderFacts> at;
    std::string error;  // empty: the chain is used
    std::vector<std::string> did;
  } cases[] = {
      {"both trusted", {{kBase, kGood}, {kStaging, kGood}}, "", {}},
      {"none yet: both made with their security", {}, "", {"make shared " + kBase, "make private " + kStaging}},
      {"the staging folder is a junction", {{kBase, kGood}, {kStaging, junction}},
       kStaging + ": a link or junction, not a folder", {"move " + kStaging, "make private " + kStaging}},
      {"the helper's folder was made by another account", {{kBase, foreign}},
       kBase + ": owned by another account", {"move " + kBase, "make shared " + kBase}},
      {"other accounts may change the helper's folder", {{kBase, open_acl}, {kStaging, kGood}},
       kBase + ": open to changes by other accounts", {"move " + kBase, "make shared " + kBase}},
      {"a file where the staging folder goes", {{kBase, kGood}, {kStaging, file}}, kStaging + ": not a folder",
       {"move " + kStaging, "make private " + kStaging}},
  };
  for (const Case& c : cases) {
    FakeFolders fs;
    fs.at = c.at;
    FolderNotices notices;
    auto held = secure_folder_chain(kChain, fs.port(), notices);
    EXPECT_EQ(held ? std::string() : held.error(), c.error) << c.what;
    EXPECT_EQ(fs.did, c.did) << c.what;
    if (held) {
      EXPECT_EQ(fs.held[kBase], 1) << c.what << ": every folder is held while in use";
      EXPECT_EQ(fs.held[kStaging], 1) << c.what;
      held->reset();
      EXPECT_EQ(fs.held[kBase] + fs.held[kStaging], 0) << c.what;
      EXPECT_TRUE(fs.log.empty()) << c.what;
    } else {
      // Replaced for the next time, which finds a folder of the helper's own.
      ASSERT_EQ(fs.log.size(), 1u) << c.what;
      EXPECT_TRUE(fs.log[0].find("moved it to") != std::string::npos) << fs.log[0];
      EXPECT_TRUE(secure_folder_chain(kChain, fs.port(), notices).ok()) << c.what;
    }
  }
}

TEST(FolderTrust, AFolderThatCannotBeReplacedIsRefusedAndSaidOnce) {
  FolderFacts foreign = kGood;
  foreign.trusted_owner = false;
  FakeFolders fs;
  fs.at = {{kBase, foreign}};
  fs.move_fails = true;
  FolderNotices notices;
  for (int i = 0; i < 3; ++i) {
    auto held = secure_folder_chain(kChain, fs.port(), notices);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), kBase + ": owned by another account");
  }
  EXPECT_EQ(fs.did, std::vector<std::string>{"move " + kBase}) << "the replacement is tried once";
  ASSERT_EQ(fs.log.size(), 1u);
  EXPECT_EQ(fs.log[0], "helper folder " + kBase +
                           " is owned by another account and cannot be replaced (Access is denied. (os error 5)); "
                           "it is not used until an administrator removes it");
  EXPECT_FALSE(fs.at.count(kStaging)) << "nothing is made inside a folder that failed";
}

}  // namespace
}  // namespace qv::helper
