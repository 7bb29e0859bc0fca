// Machine values on Windows: the registry's MachineGuid (64-bit view) and COMPUTERNAME.
#include <windows.h>

#include "agent_id.h"
#include "qv/utf.h"

namespace qv::desktop {

std::uint64_t current_pid() { return GetCurrentProcessId(); }
std::uint64_t current_thread_number() { return GetCurrentThreadId(); }

namespace {
// True when the UTF-16 text has no unpaired surrogate.
bool is_valid_utf16(std::wstring_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> read_machine_guid() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return std::nullopt;
  wchar_t buf[128] = {};
  DWORD type = 0, size = sizeof buf;
  LONG rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  std::wstring_view units(buf, size / sizeof(wchar_t));
  std::string text = qv::from_wide(units);  // unpaired surrogates become U+FFFD
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::string> read_computer_name() {
  DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"COMPUTERNAME", buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  if (!is_valid_utf16(buf)) return std::nullopt;
  return qv::from_wide(buf);
}
}  // namespace

MachineValues read_machine_values() { return {read_machine_guid(), read_computer_name()}; }

}  // namespace qv::desktop
