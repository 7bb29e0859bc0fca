// Which access lists let another account change a helper folder, weighed on lists built in
// memory from SDDL: Wine keeps no access list on a folder it makes, so this is where the rule is
// shown on Windows' own structures.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include "qv/utf.h"
#include "system/folder_trust.h"
#include "system/service_winsec.h"

namespace qv::helper {
namespace {

TEST(FolderAcl, OnlyTrustedAccountsMayChangeAHelperFolder) {
  struct Case {
    const wchar_t* sddl;
    bool others_may_change;
  } cases[] = {
      {kHelperFolderSddl, false},   // as the helper makes its folder: users may read
      {kPrivateFolderSddl, false},
      {L"D:(A;;FA;;;SY)(A;;0x2;;;BU)", true},               // users may add files
      {L"D:(A;;FA;;;SY)(A;;0x4;;;AU)", true},               // ... or folders
      {L"D:(A;;FA;;;SY)(A;;SD;;;WD)", true},                // delete it
      {L"D:(A;;FA;;;SY)(A;;WD;;;BU)", true},                // change its permissions
      {L"D:(A;;FA;;;SY)(A;;WO;;;BU)", true},                // take it over
      {L"D:(A;;FA;;;SY)(A;;GW;;;WD)", true},                // generic write
      {L"D:(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", true},          // what new files get counts too
      {L"D:(A;;FA;;;SY)(A;OICIIO;FA;;;CO)", false},         // the creator of a file: the helper
      {L"D:(D;;FA;;;WD)(A;;FA;;;BA)", false},               // a deny entry grants nothing
      {L"D:(A;;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-1001)", true},  // another user
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    EXPECT_EQ(acl_lets_others_change(dacl), c.others_may_change) << qv::from_wide(c.sddl);
    LocalFree(sd);
  }
  EXPECT_TRUE(acl_lets_others_change(nullptr)) << "no list at all allows everything";
}

}  // namespace
}  // namespace qv::helper
