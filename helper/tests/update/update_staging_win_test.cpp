// The staging folder, the installer's log and the listing of staged packages on Windows: packages
// are staged under %ProgramData%\Qorva\staging, not in a temporary folder, and nothing planted at
// a name (a file, a junction) is used or followed.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "qv/utf.h"
#include "support/core_fixture.h"
#include "support/win_acl.h"
#include "system/helper_log.h"
#include "update/staged.h"
#include "update/update_staging.h"

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

class WinStaging : public testing::FixtureFolder {};

// Makes `link` a junction to the folder `target`; false where the system makes none.
bool make_junction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The mount point form: the substitute name "\??\C:\..." then an empty print name.
  std::wstring sub = L"\\??\\" + target.wstring();
  const WORD sub_bytes = static_cast<WORD>(sub.size() * sizeof(wchar_t));
  std::vector<unsigned char> buf(8 + 8 + sub_bytes + 2 * sizeof(wchar_t), 0);
  auto put16 = [&](std::size_t at, WORD v) { std::memcpy(buf.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, static_cast<WORD>(buf.size() - 8));  // data length
  put16(8, 0);                                  // substitute name offset
  put16(10, sub_bytes);                         // substitute name length
  put16(12, static_cast<WORD>(sub_bytes + sizeof(wchar_t)));  // print name offset
  put16(14, 0);                                 // print name length
  std::memcpy(buf.data() + 16, sub.data(), sub_bytes);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                            &got, nullptr);
  CloseHandle(h);
  DWORD attrs = GetFileAttributesW(link.wstring().c_str());
  if (ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  RemoveDirectoryW(link.wstring().c_str());
  return false;
}

TEST_F(WinStaging, StagingFolderIsTheHelpersOwnNotATemporaryFolder) {
  const fs::path folder(to_wide(staging_folder()));
  EXPECT_EQ(folder, helper_log_dir() / L"staging");
  EXPECT_TRUE(fs::is_directory(folder));
  const fs::path temp = fs::temp_directory_path();
  EXPECT_NE(fs::weakly_canonical(folder).native().rfind(fs::weakly_canonical(temp).native(), 0), 0u)
      << folder << " lies in the temporary folder " << temp;
  // The listing looks there only.
  EXPECT_EQ(system_staged_port().folders, std::vector<fs::path>{folder});
}

TEST_F(WinStaging, PrivateFolderMadeWhenMissingAndRefusedWhenPlanted) {
  fs::path made = root / L"ProgramData" / L"Qorva" / L"staging";
  ASSERT_TRUE(prepare_private_folder(from_wide(made.wstring())).ok());
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_FALSE(testing::others_allowed(made, testing::kReadRights | testing::kWriteRights));
  // Made again: the folder already there is used.
  EXPECT_TRUE(prepare_private_folder(from_wide(made.wstring())).ok());

  std::ofstream(root / L"plain") << "x";
  EXPECT_FALSE(prepare_private_folder(from_wide((root / L"plain").wstring())).ok());
  EXPECT_EQ(testing::slurp(root / L"plain"), "x");

  fs::create_directories(root / L"elsewhere");
  if (!make_junction(root / L"linked", root / L"elsewhere")) GTEST_SKIP() << "no junctions on this system";
  EXPECT_FALSE(prepare_private_folder(from_wide((root / L"linked").wstring())).ok());
}

TEST_F(WinStaging, InstallerLogIsCreatedNewOnly) {
  const fs::path log = root / L"qorva-update-1-2.log";
  ASSERT_TRUE(create_installer_log(from_wide(log.wstring())).ok());
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);

  // An old log (or anything else) at the name: refused and left as it was.
  std::ofstream(root / L"old.log") << "planted";
  auto planted = create_installer_log(from_wide((root / L"old.log").wstring()));
  ASSERT_FALSE(planted.ok());
  EXPECT_NE(planted.error().find("old.log"), std::string::npos) << planted.error();
  EXPECT_EQ(testing::slurp(root / L"old.log"), "planted");

  fs::create_directories(root / L"elsewhere");
  if (!make_junction(root / L"linked.log", root / L"elsewhere")) GTEST_SKIP() << "no junctions on this system";
  EXPECT_FALSE(create_installer_log(from_wide((root / L"linked.log").wstring())).ok());
  EXPECT_TRUE(fs::is_empty(root / L"elsewhere"));
}

TEST_F(WinStaging, ListingPassesOverJunctions) {
  StagedPort port = system_staged_port();
  port.folders = {root};
  std::ofstream(root / L"qorva-update-11-1.msi") << "x";
  fs::create_directories(root / L"elsewhere");
  const bool junction = make_junction(root / L"qorva-update-12-1.msi", root / L"elsewhere");

  auto entries = list_staged_packages(port);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, root / L"qorva-update-11-1.msi");
  EXPECT_TRUE(update_in_progress(port));
  if (!junction) GTEST_SKIP() << "no junctions on this system: only the plain entry was listed";
  EXPECT_FALSE(port.trusted_owner(root / L"qorva-update-12-1.msi"));
}

}  // namespace
}  // namespace qv::helper
