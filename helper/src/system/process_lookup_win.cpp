// Process lookup over the Windows process list (Toolhelp) and the image-name queries.
#include <windows.h>

#include <tlhelp32.h>

#include "process_lookup.h"
#include "qv/utf.h"

namespace qv::helper {

namespace {

constexpr DWORD kBufferUnits = 1024;

std::optional<std::string> dos_device_target(const std::string& device) {
  std::wstring name = to_wide(device);
  std::wstring buf(kBufferUnits, L'\0');
  // A letter that names no device makes the call return 0, and the resulting none lets
  // drive_path_from_native go on to the next letter.
  if (QueryDosDeviceW(name.c_str(), buf.data(), kBufferUnits) == 0) return std::nullopt;
  // Only the first of the targets the call may list; a buffer without a NUL is an empty target.
  std::size_t end = buf.find(L'\0');
  if (end == std::wstring::npos) return std::string();
  return from_wide(std::wstring_view(buf.data(), end));
}

bool same_file_name(std::string_view path, std::string_view name) {
  auto n = file_name_of(path);
  return n && same_path(*n, name);
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

std::optional<std::string> query_image_name(void* process, unsigned long format) {
  std::wstring buf(kBufferUnits, L'\0');
  // On entry this is the buffer's capacity in UTF-16 units; on success it is the length of the
  // path without its NUL. A path that does not fit makes the call fail and gives none.
  DWORD size = kBufferUnits;
  if (!QueryFullProcessImageNameW(static_cast<HANDLE>(process), format, buf.data(), &size))
    return std::nullopt;
  return from_wide(std::wstring_view(buf.data(), size));
}

std::optional<std::string> process_image_path(void* process) {
  // The native name goes through the drive-letter mapping first. The Win32 query answers when the
  // native query fails or no letter matches.
  if (auto native = query_image_name(process, PROCESS_NAME_NATIVE)) {
    if (auto mapped = drive_path_from_native(*native, dos_device_target)) return mapped;
  }
  // Last, so that a failure leaves this query's error as the thread's last error.
  return query_image_name(process, 0);
}

std::optional<std::string> process_image_path_of(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  auto path = process_image_path(h);
  CloseHandle(h);
  return path;
}

std::optional<std::string> own_image_path() { return process_image_path(GetCurrentProcess()); }

bool is_live_helper(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  DWORD code = 0;
  // A process that has ended can still be opened while another handle to it exists, so its exit
  // code is asked too. Both queries use one handle and therefore describe the same process.
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  auto path = process_image_path(h);
  CloseHandle(h);
  return running && path && same_file_name(*path, kHelperExeName);
}

std::vector<AppProcess> find_app_processes(std::string_view app_path) {
  std::vector<AppProcess> out;
  auto name = file_name_of(app_path);
  if (!name) return out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;

  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    std::size_t len = 0;
    while (len < MAX_PATH && e.szExeFile[len] != L'\0') ++len;
    // The snapshot gives the file name without its folder, enough to pass over other programs
    // before opening them. The full path is compared below.
    if (!same_path(from_wide(std::wstring_view(e.szExeFile, len)), *name)) continue;

    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, e.th32ProcessID);
    if (!h) continue;
    // The handle has an owner from here on, so each later continue closes it.
    ProcessHandle handle(reinterpret_cast<std::intptr_t>(h));
    auto image = process_image_path(h);
    if (!image || !same_path(*image, app_path)) continue;
    auto win32 = query_image_name(h, 0);
    // The path derived from the native name has matched by now. The copy is stale when the Win32
    // query fails or names a different path.
    bool stale = !win32 || !same_path(*win32, app_path);
    DWORD session = 0;
    // Windows does not reuse a pid while a handle to its process is open, so asking by pid still
    // reaches the process examined above.
    if (!ProcessIdToSessionId(e.th32ProcessID, &session)) continue;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) continue;

    AppProcess p;
    p.handle = std::move(handle);
    p.pid = e.th32ProcessID;
    // The two halves form one 64-bit number: high 2 and low 5 give 2 * 4294967296 + 5 =
    // 8589934597.
    p.created = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    p.session_id = session;
    p.stale = stale;
    out.push_back(std::move(p));
  }
  CloseHandle(snap);
  return out;
}

}  // namespace qv::helper
