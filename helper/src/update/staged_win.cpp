#include <windows.h>
#include "qv/utf.h"
#include "staged.h"
#include "system/service_process.h"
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
    out.push_back({qv::from_wide(name), folder / name, filetime_to_unix_ns(fd.ftLastWriteTime)});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

std::int64_t now_ns() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return filetime_to_unix_ns(ft);
}

std::filesystem::path temp_folder() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static GetTempPath2Fn get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buf) : GetTempPathW(MAX_PATH + 1, buf);
  return std::filesystem::path(std::wstring(buf, n));
}

}  // namespace

StagedPort system_staged_port() {
  std::vector<std::filesystem::path> folders{temp_folder()};
  if (auto root = env_text("SystemRoot")) {
    std::filesystem::path r(qv::to_wide(*root));
    folders.push_back(r / L"SystemTemp");
    folders.push_back(r / L"Temp");
  }
  return StagedPort{folders, list_folder,
                    [](const std::filesystem::path& p) { return owned_by_trusted_account(p.wstring()); }, now_ns};
}

std::optional<std::string> strict_file_name(const std::filesystem::path& path) {
  std::wstring name = path.filename().wstring();
  if (name.empty() || !is_valid_utf16(name)) return std::nullopt;
  return qv::from_wide(name);
}

}  // namespace qv::helper
