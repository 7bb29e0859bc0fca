#include <windows.h>

#include <random>

#include "hosts_writer.h"
#include "qv/os_error.h"
#include "qv/utf.h"
#include "service_process.h"

namespace qv::helper {

namespace {

std::wstring system_root() {
  auto v = env_text("SystemRoot");
  return qv::to_wide(v ? *v : std::string("C:\\Windows"));
}

std::wstring join(std::wstring dir, const wchar_t* rest) {
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
  return dir + rest;
}

// Writes all of `bytes` through an open handle.
DWORD write_all(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return ERROR_SUCCESS;
}

// When another program holds the hosts file open without delete sharing (security software
// does), it cannot be replaced: the new text is then written over the old from the start and the
// file cut to its length only afterwards.
DWORD write_in_place(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD e = write_all(h, bytes);
  if (e == ERROR_SUCCESS && !SetEndOfFile(h)) e = GetLastError();
  if (e == ERROR_SUCCESS && !FlushFileBuffers(h)) e = GetLastError();
  CloseHandle(h);
  return e;
}

}  // namespace

std::filesystem::path system_hosts_path() {
  return std::filesystem::path(join(system_root(), L"System32\\drivers\\etc\\hosts"));
}

qv::Status replace_hosts_file(const std::filesystem::path& path, const std::string& bytes) {
  std::random_device rd;
  std::wstring target = path.wstring();
  std::wstring tmp = target + L".qorva-" + std::to_wstring(rd()) + L".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return qv::err(qv::last_os_error());
  auto fail = [&](DWORD e) -> qv::Status {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return qv::err(qv::os_error_text(static_cast<int>(e)));
  };
  if (DWORD e = write_all(h, bytes)) return fail(e);
  if (!FlushFileBuffers(h)) return fail(GetLastError());
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  // The replaced file keeps its security, attributes and identity.
  if (ReplaceFileW(target.c_str(), tmp.c_str(), nullptr,
                   REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
    return {};
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND && GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // No hosts file yet: the new one simply takes its place.
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    e = GetLastError();
  } else if (e == ERROR_SHARING_VIOLATION || e == ERROR_UNABLE_TO_REMOVE_REPLACED) {
    DeleteFileW(tmp.c_str());
    if (DWORD e2 = write_in_place(target, bytes)) return qv::err(qv::os_error_text(static_cast<int>(e2)));
    return {};
  }
  return fail(e);
}

void flush_dns_cache() {
  std::wstring exe = join(system_root(), L"System32\\ipconfig.exe");
  (void)run_program(qv::from_wide(exe), {"/flushdns"});
}

}  // namespace qv::helper
