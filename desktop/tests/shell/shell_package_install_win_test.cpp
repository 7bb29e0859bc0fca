// The updater's install step on Windows: what it runs, the folder the package lies in while it
// runs (new, the user's alone), how msiexec's exit codes read, and that nothing of the package is
// left afterwards; then real installations through the system's msiexec of a small test product,
// whose installed version changes, and of a file that is no package.
#include <windows.h>
#include <aclapi.h>
#include <msi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "package_install.h"
#include "package_install_cases.h"
#include "qv/fs.h"
#include "qv/utf.h"

namespace {

using namespace qv;
using namespace qv::shell;
namespace fs = std::filesystem;

const Release kRelease{"1.0.2", "1.0.1", std::nullopt, std::nullopt, "http://127.0.0.1:3005/x.msi", "sig"};

fs::path temp_folder() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  return fs::path(std::wstring(base, n)).lexically_normal();
}

std::vector<fs::path> left_behind() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp_folder(), ec))
    if (e.path().filename().wstring().rfind(L"qorva-update-", 0) == 0) out.push_back(e.path());
  return out;
}

std::string system_folder() {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  return from_wide(std::wstring(sys, n));
}

// The folder's access list: its allowing entries as "SID:mask" (other kinds of entry named).
struct Acl {
  std::vector<std::string> allowed;
};
std::optional<Acl> folder_acl(const fs::path& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  Acl out;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.allowed.push_back("other ace type " + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(allowed->Mask));
    out.allowed.push_back(from_wide(sid ? sid : L"?") + ":" + mask);
    LocalFree(sid);
  }
  LocalFree(sd);
  std::sort(out.allowed.begin(), out.allowed.end());
  return out;
}

std::string user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::string sid = from_wide(text);
  LocalFree(text);
  return sid;
}

TEST(PackageInstallWin, ExitCodesOfMsiexecAndWhatItWasGiven) {
  const std::string package = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 a package", 18);
  const InstallCase cases[] = {
      {"installed", 0, nullptr},
      {"installed, restart needed", 3010, nullptr},
      {"installed, restart begun by the installer", 1641, nullptr},
      {"cancelled by the user", 1602, "Windows Installer did not install the update (msiexec exit code 1602)"},
      {"fatal error", 1603, "(msiexec exit code 1603)"},
      {"another installation running", 1618, "(msiexec exit code 1618)"},
      {"msiexec missing", err("msiexec could not be started: The system cannot find the file specified."),
       "updater_install: msiexec could not be started"},
  };
  const std::string user = user_sid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv;
    std::string seen;
    std::optional<Acl> acl;
    auto install = system_package_installer({[&](const std::vector<std::string>& a) -> Result<int> {
                                               argv = a;
                                               fs::path file = to_wide(a[2]);
                                               seen = read_file(file).value_or("(unreadable)");
                                               acl = folder_acl(file.parent_path());
                                               return c.ran;
                                             }});
    Status done = install(kRelease, package);
    expect_install_outcome(done, c);
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], system_folder() + "\\msiexec.exe");
    EXPECT_EQ(argv[1], "/i");
    fs::path file = to_wide(argv[2]);
    EXPECT_EQ(file.extension(), ".msi");
    EXPECT_EQ(file.parent_path().parent_path() / "", temp_folder()) << "a new folder right in the user's temporary folder";
    EXPECT_EQ(file.parent_path().filename().wstring().rfind(L"qorva-update-", 0), 0u);
    EXPECT_EQ(seen, package);
    // Only the user and SYSTEM are let in; the user with full control. (Wine keeps no access list
    // of its own where the file system has no extended attributes: it reads one back from the
    // folder's mode, in which no one else is let in either.)
    ASSERT_TRUE(acl.has_value());
    EXPECT_NE(std::find(acl->allowed.begin(), acl->allowed.end(), user + ":1f01ff"), acl->allowed.end());
    for (const auto& entry : acl->allowed)
      EXPECT_TRUE(entry.rfind(user + ":", 0) == 0 || entry.rfind("S-1-5-18:", 0) == 0) << entry;
    EXPECT_TRUE(left_behind().empty()) << "the package and its folder are deleted";
  }
}

#ifdef QV_PACKAGE_INSTALL_FIXTURES
constexpr const wchar_t* kTestUpgradeCode = L"{BDD7D53F-26CB-4A11-B66C-DF2E643DF32F}";

std::optional<std::string> installed_version() {
  wchar_t product[39];
  if (MsiEnumRelatedProductsW(kTestUpgradeCode, 0, 0, product) != ERROR_SUCCESS) return std::nullopt;
  wchar_t version[64];
  DWORD n = 64;
  if (MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, version, &n) != ERROR_SUCCESS) return std::nullopt;
  return from_wide(std::wstring(version, n));
}

void remove_test_product() {
  wchar_t product[39];
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  while (MsiEnumRelatedProductsW(kTestUpgradeCode, 0, 0, product) == ERROR_SUCCESS)
    if (MsiConfigureProductW(product, INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT) != ERROR_SUCCESS) break;
}

std::string fixture(const char* name) {
  auto bytes = read_file(fs::path(QV_PACKAGE_INSTALL_FIXTURES) / name);
  EXPECT_TRUE(bytes) << name;
  return bytes.value_or("");
}

TEST(PackageInstallWin, MsiexecInstallsTheTestProductAndNamesTheExitCodeOfAFailure) {
  remove_test_product();
  ASSERT_EQ(installed_version(), std::nullopt) << "installed before the test";
  // msiexec with its own interface, as the program runs it: for a package without dialogs Wine's
  // shows none and waits for no one.
  InstallPackage install = system_package_installer();

  Status first = install(kRelease, fixture("installer-test-1.0.1.msi"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(installed_version(), "1.0.1");
  Status second = install(kRelease, fixture("installer-test-1.0.2.msi"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(installed_version(), "1.0.2") << "the newer package replaced the older";

  // (Windows answers 1620, this package could not be opened; Wine 1627, the function failed.)
  Status corrupt = install(kRelease, "this is no Windows Installer package");
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().find("Windows Installer did not install the update (msiexec exit code 16"),
            std::string::npos)
      << corrupt.error();
  EXPECT_EQ(installed_version(), "1.0.2");
  EXPECT_TRUE(left_behind().empty());

  remove_test_product();
  EXPECT_EQ(installed_version(), std::nullopt);
}
#endif

}  // namespace
