/*
 * Does the same folder and file work through the Win32 API, and finds the path of the running
 * program. Error codes are taken before any cleanup call, which could replace them. A replacement
 * is written to a new file beside the target, flushed, closed and then moved over it.
 */
#include <windows.h>

#include <random>

#include "qv/fs.h"
#include "qv/os_error.h"

namespace qv {

Status create_dir_all(const fs::path& dir) {
  std::wstring p = dir.wstring();
  if (p.empty()) return err(os_error_text(ERROR_PATH_NOT_FOUND));
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != L'\\' && p[i] != L'/') continue;
    std::wstring part = p.substr(0, i);
    // "C:\a" first yields "C:", which names a drive and cannot be created, then "C:\a".
    if (part.size() == 2 && part[1] == L':') continue;  // drive letter
    if (part.size() >= 2 && part.back() == L'\\' && part[part.size() - 2] == L'\\') continue;
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      DWORD e = GetLastError();
      // A parent that exists but may not be written to can answer with access denied, so the walk
      // goes on and the attribute check at the end decides.
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return err(os_error_text(e));
    }
  }
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return err(last_os_error());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return err(os_error_text(ERROR_DIRECTORY));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  // Full sharing lets the file be read while other programs hold it open for writing or deletion.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Status write_file_replace(const fs::path& path, std::string_view bytes) {
  std::random_device rd;
  fs::path tmp = path;
  tmp += L".tmp" + std::to_wstring(rd());
  // CREATE_NEW refuses a name already in use, and a share mode of 0 keeps others from opening the
  // unfinished file.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so one call is capped at 1 GiB and larger data goes out in
    // several rounds.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) {
      // A write that makes no progress ends the loop as an error, and gets a code of its own when
      // the system gives none, so the text does not report success.
      DWORD e = n == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
      CloseHandle(h);
      DeleteFileW(tmp.c_str());
      return err(os_error_text(e));
    }
    done += n;
  }
  FlushFileBuffers(h);
  // The handle shares nothing, so the move would fail while it is still open.
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return err(os_error_text(e));
  }
  return {};
}

Result<fs::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return err(last_os_error());
    // A path that does not fit fills the buffer and returns its full size, so only a smaller count
    // means a complete path. The buffer doubles from 260 up to 33280 units before the search gives
    // up.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) return err(os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qv
