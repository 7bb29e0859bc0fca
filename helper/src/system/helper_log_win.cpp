#include <windows.h>

#include "helper_log.h"
#include "qv/utf.h"
#include "service_process.h"
#include "folder_trust.h"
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

void tell_administrator(std::string_view message) {
  HANDLE source = RegisterEventSourceW(nullptr, L"QorvaHelper");
  if (!source) return;
  std::wstring text = qv::to_wide(message);
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

bool append_log_line(const std::filesystem::path& dir, std::string_view line) {
  std::wstring d = dir.wstring();
  while (d.size() > 3 && (d.back() == L'\\' || d.back() == L'/')) d.pop_back();
  // The folder is checked as the staging folder is (made when missing; moved aside and made anew
  // when another account could have changed it), and held open, without delete sharing, from the
  // check to the open of the file, so it cannot be renamed or swapped for a link in between.
  // What the check has to say goes to the administrator: the log is what it is about.
  for (std::size_t i = 3; i < d.size(); ++i)  // the folders above it, with their default security
    if ((d[i] == L'\\' || d[i] == L'/') && GetFileAttributesW(d.substr(0, i).c_str()) == INVALID_FILE_ATTRIBUTES)
      CreateDirectoryW(d.substr(0, i).c_str(), nullptr);
  auto held = secure_folder_chain({{qv::from_wide(d), FolderKind::Shared}}, system_folder_port(tell_administrator),
                                  folder_notices());
  if (!held) return false;
  std::wstring file = d + L"\\helper.log";
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  held->reset();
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
