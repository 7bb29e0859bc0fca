#include <windows.h>

#include "helper_log.h"
#include "qv/utf.h"
#include "service_process.h"
#include "service_winsec.h"

namespace qv::helper {

LogTime local_log_time() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::filesystem::path helper_log_dir() {
  auto base = env_text("ProgramData");
  return std::filesystem::path(qv::to_wide(base ? *base : std::string("C:\\ProgramData"))) / L"Qorva";
}

bool append_log_line(const std::filesystem::path& dir, std::string_view line) {
  std::wstring d = dir.wstring();
  while (d.size() > 3 && (d.back() == L'\\' || d.back() == L'/')) d.pop_back();
  if (GetFileAttributesW(d.c_str()) == INVALID_FILE_ATTRIBUTES) create_folder_with_security(d, kHelperFolderSddl);
  // The folder is held open, without delete sharing, from the check to the open of the file, so
  // it cannot be renamed or swapped for a link in between.
  HANDLE hd = open_trusted_folder(d);
  if (hd == INVALID_HANDLE_VALUE) return false;
  std::wstring file = d + L"\\helper.log";
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  CloseHandle(hd);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  std::size_t done = 0;
  while (ok && done < line.size()) {
    DWORD n = 0;
    if (!WriteFile(h, line.data() + done, static_cast<DWORD>(line.size() - done), &n, nullptr) || n == 0) ok = false;
    done += n;
  }
  CloseHandle(h);
  return ok;
}

}  // namespace qv::helper
