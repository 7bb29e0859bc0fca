#include <windows.h>

#include <array>
#include <random>

#include "helper_log.h"
#include "hosts_writer.h"
#include "hosts_writer_win.h"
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
DWORD system_write_in_place(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD e = write_all(h, bytes);
  if (e == ERROR_SUCCESS && !SetEndOfFile(h)) e = GetLastError();
  if (e == ERROR_SUCCESS && !FlushFileBuffers(h)) e = GetLastError();
  CloseHandle(h);
  return e;
}

// The whole of the file at `path`, read while others may hold it open.
DWORD read_all(const std::wstring& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  out.clear();
  char buf[65536];
  DWORD n = 0, e = ERROR_SUCCESS;
  for (;;) {
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      e = GetLastError();
      break;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return e;
}

// A new file at `path` holding `bytes`, written through.
DWORD write_new_file(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD e = write_all(h, bytes);
  if (e == ERROR_SUCCESS && !FlushFileBuffers(h)) e = GetLastError();
  CloseHandle(h);
  if (e != ERROR_SUCCESS) DeleteFileW(path.c_str());
  return e;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

qv::Status os_error(DWORD e) { return qv::err(qv::os_error_text(static_cast<int>(e))); }

// The hosts file rewritten in place. Its old text is kept in `backup` until the new one is whole;
// a write that fails part-way is followed by the old text written back, and when that fails too
// the error (and the log) say where the old text is.
qv::Status write_over(const std::wstring& target, const std::string& bytes, const std::wstring& backup,
                      const HostsReplacePort& port) {
  std::string old;
  if (DWORD e = read_all(target, old)) return os_error(e);
  if (DWORD e = write_new_file(backup, old)) return os_error(e);
  DWORD e = port.write_in_place(target, bytes);
  if (e == ERROR_SUCCESS) {
    DeleteFileW(backup.c_str());
    return {};
  }
  DWORD back = port.write_in_place(target, old);
  if (back == ERROR_SUCCESS) {
    DeleteFileW(backup.c_str());
    return os_error(e);
  }
  std::string text = qv::os_error_text(static_cast<int>(e)) + "; the hosts file at " + qv::from_wide(target) +
                     " could not be given its old text back (" + qv::os_error_text(static_cast<int>(back)) +
                     "); its old text is kept in " + qv::from_wide(backup);
  port.log("hosts write: " + text);
  return qv::err(text);
}

}  // namespace

std::filesystem::path system_hosts_path() {
  return std::filesystem::path(join(system_root(), L"System32\\drivers\\etc\\hosts"));
}

qv::Status replace_hosts_file(const std::filesystem::path& path, const std::string& bytes,
                              const HostsReplacePort& port) {
  std::random_device rd;
  std::wstring target = path.wstring();
  std::wstring stem = target + L".qorva-" + std::to_wstring(rd());
  std::wstring tmp = stem + L".tmp", backup = stem + L".old";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return qv::err(qv::last_os_error());
  auto fail = [&](DWORD e) -> qv::Status {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return os_error(e);
  };
  if (DWORD e = write_all(h, bytes)) return fail(e);
  if (!FlushFileBuffers(h)) return fail(GetLastError());
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  const bool existed = exists(target);
  // The replaced file keeps its security, attributes and identity. On its way out it is renamed
  // to `backup`, from where it can be brought back when the new file cannot take its place.
  DWORD e = port.replace_file(target, tmp, backup);
  if (e == ERROR_SUCCESS) {
    DeleteFileW(backup.c_str());
    return {};
  }
  if (exists(target)) {
    // The old hosts file is still in its place, whole.
    DeleteFileW(backup.c_str());
    if (e == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      // Both files kept their names: the new one is renamed over the old, and a refusal of that
      // rename is the failure to report.
      DWORD moved = port.move_file(tmp, target, true);
      return moved == ERROR_SUCCESS ? qv::Status{} : fail(moved);
    }
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_UNABLE_TO_REMOVE_REPLACED) {
      DeleteFileW(tmp.c_str());
      return write_over(target, bytes, backup, port);
    }
    return fail(e);
  }
  // No hosts file in its place: there was none yet (ERROR_FILE_NOT_FOUND), or it was renamed away
  // and the new one could not be renamed after it. Whichever whole text can be put there is: the
  // new one first, but the old one first when the new one could not be moved at all
  // (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2).
  struct Candidate {
    const std::wstring& file;
    const std::wstring& other;
    bool is_new;
  };
  Candidate fresh{tmp, backup, true}, old{backup, tmp, false};
  auto order = e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ? std::array{old, fresh} : std::array{fresh, old};
  DWORD last = e;
  for (const Candidate& c : order) {
    if (!exists(c.file)) continue;
    last = port.move_file(c.file, target, false);
    if (last != ERROR_SUCCESS) continue;
    DeleteFileW(c.other.c_str());
    return c.is_new ? qv::Status{} : os_error(e);
  }
  if (!existed && !exists(backup)) return fail(last);
  std::string text = qv::os_error_text(static_cast<int>(e)) + "; no hosts file is left at " + qv::from_wide(target);
  if (exists(backup)) text += "; its old text is kept in " + qv::from_wide(backup);
  if (exists(tmp)) text += "; the new text is kept in " + qv::from_wide(tmp);
  port.log("hosts write: " + text);
  return qv::err(text);
}

HostsReplacePort system_hosts_replace_port() {
  HostsReplacePort p;
  p.replace_file = [](const std::wstring& replaced, const std::wstring& replacement,
                      const std::wstring& backup) -> unsigned long {
    if (ReplaceFileW(replaced.c_str(), replacement.c_str(), backup.c_str(),
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
      return ERROR_SUCCESS;
    return GetLastError();
  };
  p.move_file = [](const std::wstring& from, const std::wstring& to, bool replace_existing) -> unsigned long {
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_existing ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : GetLastError();
  };
  p.write_in_place = [](const std::wstring& path, const std::string& bytes) -> unsigned long {
    return system_write_in_place(path, bytes);
  };
  p.log = [](std::string_view m) { helper_log(m); };
  return p;
}

qv::Status replace_hosts_file(const std::filesystem::path& path, const std::string& bytes) {
  return replace_hosts_file(path, bytes, system_hosts_replace_port());
}

void flush_dns_cache() {
  std::wstring exe = join(system_root(), L"System32\\ipconfig.exe");
  (void)run_program(qv::from_wide(exe), {"/flushdns"});
}

}  // namespace qv::helper
