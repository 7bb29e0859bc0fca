// The log folder's protection on Windows: created for the administrators only, a link refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "support/core_fixture.h"
#include "support/win_acl.h"
#include "system/helper_log.h"

namespace {

namespace fs = std::filesystem;

using WinLogFolder = qv::helper::testing::FixtureFolder;

// The folder does not exist beforehand, so append_log_line has to make it, and the check falls on
// the access list it gave.
TEST_F(WinLogFolder, NewFolderIsClosedToOtherAccounts) {
  ASSERT_TRUE(qv::helper::append_log_line(root / L"Qorva", "line\n"));
  EXPECT_FALSE(qv::helper::testing::others_allowed(root / L"Qorva", qv::helper::testing::kWriteRights));
}

TEST_F(WinLogFolder, RefusesAFolderThatIsALink) {
  fs::create_directories(root / L"real");
  std::wstring link = (root / L"linked").wstring(), target = (root / L"real").wstring();
  // CreateSymbolicLinkW reporting success is not proof of a link, so the attributes are read as
  // well; an account without the right to make links skips here too.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no directory links on this system (Wine reports success but makes none)";
  EXPECT_FALSE(qv::helper::append_log_line(root / L"linked", "line\n"));
  // A false return alone would not show that nothing was written through the link.
  EXPECT_FALSE(fs::exists(root / L"real" / L"helper.log"));
}

}  // namespace
