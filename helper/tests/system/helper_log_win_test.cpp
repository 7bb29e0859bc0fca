// The log folder's protection on Windows: created for the administrators only, a link refused.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <fstream>

#include "support/core_fixture.h"
#include "system/helper_log.h"

namespace {

namespace fs = std::filesystem;

using WinLogFolder = qv::helper::testing::FixtureFolder;

// Whether an allow entry lets Everyone, Users or Authenticated Users change the folder.
bool others_may_write(const fs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = p.wstring();
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return true;
  bool open = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &ace->SidStart;
    bool others = IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinBuiltinUsersSid) ||
                  IsWellKnownSid(sid, WinAuthenticatedUserSid);
    if (others && (ace->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | GENERIC_WRITE | GENERIC_ALL)))
      open = true;
  }
  LocalFree(sd);
  return open;
}

TEST_F(WinLogFolder, NewFolderIsClosedToOtherAccounts) {
  ASSERT_TRUE(qv::helper::append_log_line(root / L"Qorva", "line\n"));
  EXPECT_FALSE(others_may_write(root / L"Qorva"));
}

TEST_F(WinLogFolder, RefusesAFolderThatIsALink) {
  fs::create_directories(root / L"real");
  std::wstring link = (root / L"linked").wstring(), target = (root / L"real").wstring();
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no directory links on this system (Wine reports success but makes none)";
  EXPECT_FALSE(qv::helper::append_log_line(root / L"linked", "line\n"));
  EXPECT_FALSE(fs::exists(root / L"real" / L"helper.log"));
}

}  // namespace
