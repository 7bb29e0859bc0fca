#include <windows.h>
#include "qv/utf.h"
#include "staged.h"
#include "update_staging.h"
#include "system/folder_trust.h"
#include "system/service_winsec.h"

namespace qv::helper {

namespace {

// 100-ns intervals between 1601-01-01 and the Unix epoch.
constexpr std::int64_t kEpochDiff = 116444736000000000LL;

std::int64_t filetime_to_unix_ns(const FILETIME& ft) {
  std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff) * 100;
}

std::optional<std::vector<StagedDirEntry>> list_folder(const std::filesystem::path& folder) {
  std::wstring pattern = (folder / L"*").wstring();
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<StagedDirEntry> out;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({qv::from_wide(name), folder / name, filetime_to_unix_ns(fd.ftLastWriteTime),
                   (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

std::int64_t now_ns() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return filetime_to_unix_ns(ft);
}

// The owner read from a handle on the entry itself (a link there is opened, not followed); an
// entry that has become a reparse point since the listing is not trusted.
bool entry_owned_by_trusted_account(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.wstring().c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            owned_by_trusted_account(h);
  CloseHandle(h);
  return ok;
}

// The staging folder is looked into only while it and the helper's folder above it pass the
// checks of the staging (folder_trust.h): one that is a junction or another account's is not used.
std::optional<std::vector<StagedDirEntry>> list_checked_folder(const std::filesystem::path& folder) {
  const FolderPort port = system_folder_port([](std::string_view) {});
  for (const std::filesystem::path& p : {folder.parent_path(), folder}) {
    auto opened = port.open(path_text(p));
    if (!opened || !*opened || folder_fault((*opened)->facts)) return std::nullopt;
  }
  return list_folder(folder);
}

}  // namespace

StagedPort system_staged_port() {
  return StagedPort{{std::filesystem::path(qv::to_wide(staging_folder_path()))}, list_checked_folder,
                    entry_owned_by_trusted_account, now_ns};
}

std::optional<std::string> strict_file_name(const std::filesystem::path& path) {
  std::wstring name = path.filename().wstring();
  if (name.empty() || !is_valid_utf16(name)) return std::nullopt;
  return qv::from_wide(name);
}

}  // namespace qv::helper
