// Start at login on Windows: a value named after the product under the user's own Run key,
// holding the program's quoted path.
#include <windows.h>

#include "autostart.h"
#include "qv/utf.h"

namespace qv::shell {
namespace {

// Relative to HKEY_CURRENT_USER, so the setting belongs to the signed-in user alone.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string registry_error(const char* what, LSTATUS rc) {
  return std::string("autostart: ") + what + " failed (error " + std::to_string(rc) + ")";
}

}  // namespace

RunKeyAutostart::RunKeyAutostart(std::string value_name, std::string exe, std::vector<std::string> args)
    : name_(std::move(value_name)), exe_(std::move(exe)), args_(std::move(args)) {}

Status RunKeyAutostart::enable() const {
  auto command = run_key_command(exe_, args_);
  if (!command) return err(command.error());
  std::wstring value = to_wide(*command);
  // The size is in bytes and counts the terminating NUL: a command of 10 wide characters gives (10
  // + 1) * 2 = 22.
  LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, to_wide(name_).c_str(), REG_SZ, value.c_str(),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return err(registry_error("writing the Run value", rc));
  return {};
}

Status RunKeyAutostart::disable() const {
  LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, to_wide(name_).c_str());
  // A value that is already gone counts as success, so disabling twice is no error.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return err(registry_error("removing the Run value", rc));
  return {};
}

Result<bool> RunKeyAutostart::is_enabled() const {
  // With no buffers this asks only whether a string value of that name exists; its command is not
  // compared with the present one. A value of another type comes back as an error, not as false.
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, to_wide(name_).c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                            nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return err(registry_error("reading the Run value", rc));
  return true;
}

}  // namespace qv::shell
