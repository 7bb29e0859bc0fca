/*
 * Stages a package through Win32 handles whose share modes keep other openers out: nobody while it
 * is written, readers only afterwards. The folder chain is checked and held first, the file is
 * then created, closed, reopened and read back, and the reading handle stays with the
 * StagedPackage. confirm_path opens the path afresh and compares file identities with that handle.
 */
#include <windows.h>

#include <vector>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "system/folder_trust.h"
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
  // Share mode 0 keeps everyone else from opening the file during the write, and CREATE_NEW fails
  // if the name is already taken.
  HANDLE w = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (w == INVALID_HANDLE_VALUE) return err("stage " + path + ": " + last_os_error());
  // From here on a failure deletes the file through staged, so this must not come before the
  // successful create.
  staged.emplace(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so larger packages go in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(w, bytes.data() + done, chunk, &written, nullptr)) {
      // The text is taken before CloseHandle, which may change the last error.
      std::string why = last_os_error();
      CloseHandle(w);
      return err("stage write: " + why);
    }
    // A successful call that wrote nothing would otherwise repeat without end.
    if (written == 0) {
      CloseHandle(w);
      return err("stage write: failed to write whole buffer");
    }
    done += written;
  }
  // The writer must be closed before the reopening below: that open shares reading only, which
  // conflicts with a handle still open for writing.
  CloseHandle(w);

  HANDLE r = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (r == INVALID_HANDLE_VALUE) return err("reopen staged package: " + last_os_error());
  // staged owns the handle from here, so the error return in the read loop leaves the closing to
  // it.
  staged->handle() = StagedFileHandle(reinterpret_cast<std::intptr_t>(r));
  readback.clear();
  readback.reserve(bytes.size());
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(r, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return err("read staged package: " + last_os_error());
    // For a file, success with zero bytes marks the end.
    if (got == 0) break;
    readback.append(buf.data(), got);
  }
  return {};
}

std::string staging_folder_path() { return path_text(helper_log_dir() / L"staging"); }

qv::Result<StagingPlace> staging_folder() {
  // Every folder from the helper's own down is checked and held, whoever made it; the staged
  // file and the installer's log are then made new inside.
  const std::string base = path_text(helper_log_dir());
  const std::string folder = staging_folder_path();
  // The outer folder is listed before the one inside it. The resulting hold is handed on in
  // StagingPlace, and the folders stay held only while somebody keeps a copy of it.
  auto held = secure_folder_chain({{base, FolderKind::Shared}, {folder, FolderKind::Private}},
                                  system_folder_port([](std::string_view m) { helper_log(m); }),
                                  folder_notices());
  if (!held) return err("stage " + held.error());
  return StagingPlace{folder, *held};
}

namespace {

// A file index is unique only within its volume, so the serial number and both halves of the index
// must match. If either query fails, the files count as different.
bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

qv::Status StagedPackage::confirm_path() const {
  if (!handle_.valid()) return err("stage " + file_path_ + ": the staged copy is no longer held");
  // Asks for attributes only and shares everything, so that this open does not clash with the held
  // reading handle. A link at the path is opened itself, not its target, and therefore compares as
  // a different file.
  HANDLE named = CreateFileW(to_wide(file_path_).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return err("stage " + file_path_ + ": " + last_os_error());
  bool same = same_file(named, reinterpret_cast<HANDLE>(handle_.native()));
  CloseHandle(named);
  if (!same) return err("stage " + file_path_ + ": the path no longer names the staged copy");
  return {};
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
  // FILETIME delivers its 64-bit count in two 32-bit halves.
  std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kEpochDiff = 116444736000000000ull;
  // The count runs in units of 100 ns from 1601, so the distance to 1970 is taken off before
  // scaling: 5 units past the Unix epoch give 500. An earlier clock gives 0 instead of wrapping
  // around.
  return t < kEpochDiff ? 0 : (t - kEpochDiff) * 100;
}

void delete_file_quietly(const std::string& path) { DeleteFileW(to_wide(path).c_str()); }

}  // namespace qv::helper
