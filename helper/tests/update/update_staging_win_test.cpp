// The staging folder, the installer's log and the listing of staged packages on Windows: packages
// are staged under %ProgramData%\Qorva\staging, not in a temporary folder, every folder of it
// checked, and nothing planted at a name (a file, a junction) is used or followed.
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
#include "system/folder_trust.h"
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
  auto place = staging_folder();
  ASSERT_TRUE(place) << place.error();
  const fs::path folder(to_wide(place->path));
  EXPECT_EQ(folder, helper_log_dir() / L"staging");
  EXPECT_TRUE(fs::is_directory(folder));
  const fs::path temp = fs::temp_directory_path();
  EXPECT_NE(fs::weakly_canonical(folder).native().rfind(fs::weakly_canonical(temp).native(), 0), 0u)
      << folder << " lies in the temporary folder " << temp;
  // The listing looks there only.
  EXPECT_EQ(system_staged_port().folders, std::vector<fs::path>{folder});
}

// The checks on real folders, as far as Wine makes them (it makes no junction and no folder of
// another account: those cases are shown on a fake in the folder checks' own tests).
TEST_F(WinStaging, FolderChainMadeWhenMissingAndAPlantedFileMovedAside) {
  const std::string base = from_wide((root / L"Qorva").wstring());
  const std::string staging = from_wide((root / L"Qorva" / L"staging").wstring());
  const std::vector<FolderStep> chain = {{base, FolderKind::Shared}, {staging, FolderKind::Private}};
  std::vector<std::string> log;
  FolderPort port = system_folder_port([&](std::string_view m) { log.emplace_back(m); });
  FolderNotices notices;
  {
    auto held = secure_folder_chain(chain, port, notices);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(fs::is_directory(root / L"Qorva" / L"staging"));
    EXPECT_FALSE(testing::others_allowed(root / L"Qorva" / L"staging", testing::kReadRights | testing::kWriteRights));
  }
  EXPECT_TRUE(secure_folder_chain(chain, port, notices).ok()) << "made again: the folder there is used";
  EXPECT_TRUE(log.empty());

  // A file planted where the staging folder goes: refused, then moved aside, whole.
  fs::remove_all(root / L"Qorva" / L"staging");
  std::ofstream(root / L"Qorva" / L"staging") << "planted";
  auto planted = secure_folder_chain(chain, port, notices);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), staging + ": not a folder");
  ASSERT_EQ(log.size(), 1u);
  const std::string prefix = "helper folder " + staging + " was not a folder; moved it to ";
  ASSERT_TRUE(log[0].starts_with(prefix)) << log[0];
  std::string aside = log[0].substr(prefix.size());
  aside = aside.substr(0, aside.find(" and made a new one"));
  EXPECT_EQ(testing::slurp(fs::path(to_wide(aside))), "planted");
  EXPECT_TRUE(secure_folder_chain(chain, port, notices).ok()) << "the next time uses the new folder";

  fs::create_directories(root / L"elsewhere");
  if (!make_junction(root / L"linked", root / L"elsewhere")) GTEST_SKIP() << "no junctions on this system";
  auto linked = secure_folder_chain({{from_wide((root / L"linked").wstring()), FolderKind::Private}}, port, notices);
  EXPECT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(root / L"elsewhere"));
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
