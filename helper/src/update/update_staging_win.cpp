#include <windows.h>

#include <vector>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "system/helper_log.h"
#include "system/service_winsec.h"
#include "update_staging.h"

namespace qv::helper {

void StagedFileHandle::close() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = kNone;
}

qv::Status stage_package(const std::string& path, std::string_view bytes,
                         std::optional<StagedPackage>& staged, std::string& readback) {
  std::wstring wpath = to_wide(path);
  HANDLE w = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (w == INVALID_HANDLE_VALUE) return err("stage " + path + ": " + last_os_error());
  staged.emplace(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(w, bytes.data() + done, chunk, &written, nullptr)) {
      std::string why = last_os_error();
      CloseHandle(w);
      return err("stage write: " + why);
    }
    if (written == 0) {
      CloseHandle(w);
      return err("stage write: failed to write whole buffer");
    }
    done += written;
  }
  CloseHandle(w);

  HANDLE r = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (r == INVALID_HANDLE_VALUE) return err("reopen staged package: " + last_os_error());
  staged->handle() = StagedFileHandle(reinterpret_cast<std::intptr_t>(r));
  readback.clear();
  readback.reserve(bytes.size());
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(r, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return err("read staged package: " + last_os_error());
    if (got == 0) break;
    readback.append(buf.data(), got);
  }
  return {};
}

qv::Status prepare_private_folder(const std::string& path) {
  std::wstring dir = to_wide(path);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  if (GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) create_folder_with_security(dir, kPrivateFolderSddl);
  HANDLE h = open_trusted_folder(dir);
  if (h == INVALID_HANDLE_VALUE)
    return err(path + ": not a folder of SYSTEM or the Administrators (missing, a link, or another account's)");
  CloseHandle(h);
  return {};
}

std::string staging_folder() {
  // The helper's folder is made first with its own security, so the staging folder's parent never
  // gets the default one.
  std::wstring base = helper_log_dir().wstring();
  if (GetFileAttributesW(base.c_str()) == INVALID_FILE_ATTRIBUTES) create_folder_with_security(base, kHelperFolderSddl);
  std::string folder = from_wide(base + L"\\staging");
  // A folder that cannot be used leaves the staging to fail at its own step.
  (void)prepare_private_folder(folder);
  return folder;
}

qv::Status create_installer_log(const std::string& path) {
  HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err("create " + path + ": " + last_os_error());
  CloseHandle(h);
  return {};
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::uint64_t unix_time_ns() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kEpochDiff = 116444736000000000ull;
  return t < kEpochDiff ? 0 : (t - kEpochDiff) * 100;
}

void delete_file_quietly(const std::string& path) { DeleteFileW(to_wide(path).c_str()); }

}  // namespace qv::helper
