// Windows Installer queries (msi.dll): a package's Property table, the installed products of an
// UpgradeCode with their VersionString and InstallLocation, and the "Global\_MSIExecute" mutex
// that the installer holds while an installation runs.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <fmt/format.h>

#include "qv/utf.h"
#include "update_installer.h"

namespace qv::helper {

namespace {

// Reads a value by the installer's rule: 128 units first, once more with the size asked for.
template <class Call>
UINT read_value(Call call, std::string& out) {
  // A value that fits in 128 units needs one call. Each call sets count to the length without the
  // terminating null, so the retry needs one unit more. For a 200-character value, the first call
  // returns ERROR_MORE_DATA with count 200, and the buffer and count become 201 for the second.
  std::wstring buf(128, L'\0');
  DWORD count = 128;
  UINT rc = call(buf.data(), &count);
  if (rc == ERROR_MORE_DATA) {
    buf.assign(static_cast<std::size_t>(count) + 1, L'\0');
    count += 1;
    rc = call(buf.data(), &count);
  }
  // count is now the length without the null, so the view drops the unused rest of the buffer. On
  // failure out keeps what it had.
  if (rc == ERROR_SUCCESS) out = from_wide(std::wstring_view(buf.data(), count));
  return rc;
}

qv::Result<std::string> package_property(MSIHANDLE db, const char* name) {
  std::wstring sql =
      to_wide(fmt::format("SELECT `Value` FROM `Property` WHERE `Property`='{}'", name));
  MSIHANDLE view = 0;
  UINT rc = MsiDatabaseOpenViewW(db, sql.c_str(), &view);
  if (rc != ERROR_SUCCESS) return err(fmt::format("query {} ({})", name, rc));
  rc = MsiViewExecute(view, 0);
  if (rc != ERROR_SUCCESS) {
    MsiCloseHandle(view);
    return err(fmt::format("query {} ({})", name, rc));
  }
  // A fetch that returns no row is how an absent property shows up, so the error names the
  // property instead of a code.
  MSIHANDLE record = 0;
  rc = MsiViewFetch(view, &record);
  if (rc != ERROR_SUCCESS) {
    MsiCloseHandle(view);
    return err(fmt::format("package has no {}", name));
  }
  std::string value;
  // Record fields count from 1, and the query selects a single column.
  rc = read_value([&](wchar_t* b, DWORD* n) { return MsiRecordGetStringW(record, 1, b, n); }, value);
  // Both handles are closed before rc is looked at, so a failed read releases them too.
  MsiCloseHandle(record);
  MsiCloseHandle(view);
  if (rc != ERROR_SUCCESS) return err(fmt::format("read {} ({})", name, rc));
  return value;
}

std::vector<std::wstring> related_products(const std::string& upgrade_code) {
  std::vector<std::wstring> out;
  std::wstring code = to_wide(upgrade_code);
  // The enumeration wants an index that starts at 0 and rises by one per call. Any result but
  // success ends it, so an UpgradeCode without installed products gives an empty list.
  for (DWORD i = 0;; ++i) {
    // A product code is a braced GUID of 38 characters, plus the terminating null.
    wchar_t product[39] = {};
    if (MsiEnumRelatedProductsW(code.c_str(), 0, i, product) != ERROR_SUCCESS) break;
    out.emplace_back(product);
  }
  return out;
}

// A product whose property cannot be read is skipped, so the result may be shorter than the
// product list. A value that reads as empty is still added.
std::vector<std::string> product_values(const std::string& upgrade_code, const wchar_t* property) {
  std::vector<std::string> out;
  for (const std::wstring& product : related_products(upgrade_code)) {
    std::string value;
    if (read_value([&](wchar_t* b, DWORD* n) { return MsiGetProductInfoW(product.c_str(), property, b, n); },
                   value) == ERROR_SUCCESS)
      out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

const std::vector<ReleaseEdition>& release_editions() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<ReleaseEdition> editions = {
      {"Qorva HR", "{6D3F2A41-8C5B-4E7A-9B12-3F4C5D6E7A81}"},
      {"Qorva HR Lite", "{A2B4C6D8-1E3F-4A5B-8C7D-9E0F1A2B3C4D}"}};
  return editions;
}

std::string_view package_magic() { return std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8); }
std::string_view not_a_package_text() { return "not a Windows Installer package"; }
std::string_view installer_name() { return "Windows Installer"; }
std::string_view installer_program() { return "msiexec"; }

InstallerPort system_installer_port() {
  InstallerPort port;
  port.package_properties = [](const std::string& path) -> qv::Result<PackageProperties> {
    std::wstring wpath = to_wide(path);
    MSIHANDLE db = 0;
    UINT rc = MsiOpenDatabaseW(wpath.c_str(), MSIDBOPEN_READONLY, &db);
    if (rc != ERROR_SUCCESS) return err(fmt::format("open package ({})", rc));
    auto code = package_property(db, "UpgradeCode");
    if (!code) {
      MsiCloseHandle(db);
      return err(code.error());
    }
    auto version = package_property(db, "ProductVersion");
    // The database stays open across both property reads and is closed here before version is
    // checked, so one close serves both outcomes.
    MsiCloseHandle(db);
    if (!version) return err(version.error());
    return PackageProperties{*code, *version};
  };
  port.installed_versions = [](const std::string& code) { return product_values(code, L"VersionString"); };
  port.install_locations = [](const std::string& code) { return product_values(code, L"InstallLocation"); };
  return port;
}

InstallerProbe probe_system_installer() {
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\_MSIExecute");
  // The mutex is opened, not created, so probing does not bring it into being. An absent mutex and
  // one that cannot be opened both give Unknown.
  if (!m) return InstallerProbe::Unknown;
  DWORD r = WaitForSingleObject(m, 0);
  // Either result makes this thread the owner, the abandoned one because the earlier owner ended
  // without releasing it. It must be released at once, or the probe itself would hold off an
  // installation.
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
    ReleaseMutex(m);
    CloseHandle(m);
    return InstallerProbe::Idle;
  }
  CloseHandle(m);
  return r == WAIT_TIMEOUT ? InstallerProbe::Busy : InstallerProbe::Unknown;
}

}  // namespace qv::helper
