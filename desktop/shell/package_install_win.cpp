// The updater's install step on Windows: the verified .msi goes into a new folder with a random
// name in the user's temporary folder, whose access list is the user's alone (and read access for
// SYSTEM, as which the Windows Installer service opens the package), and msiexec installs it with
// its own interface: it shows its progress and asks for elevation itself.
#include <windows.h>
#include <sddl.h>

#include "package_install.h"
#include "qv/os_error.h"
#include "qv/random.h"
#include "qv/utf.h"
#include "windows_process.h"

namespace qv::shell {
namespace {

// Installed, with the restart still needed or already begun by the installer.
constexpr DWORD kRebootRequired = 3010;   // ERROR_SUCCESS_REBOOT_REQUIRED
constexpr DWORD kRebootInitiated = 1641;  // ERROR_SUCCESS_REBOOT_INITIATED

Result<int> spawn_and_wait(const std::vector<std::string>& argv) {
  std::string cmdline;
  for (const auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + quote_windows_argument(a);
  auto code = desktop::run_and_wait(argv[0], cmdline);
  if (!code) return err("msiexec could not be started: " + code.error());
  return code;
}

Result<std::wstring> user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return err(last_os_error());
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  std::string why = ok ? std::string() : last_os_error();
  CloseHandle(token);
  if (!ok) return err(why);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return err(last_os_error());
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// A new folder under the user's temporary folder, named at random, its access list protected
// from inheritance: full control for the user, read for SYSTEM; what is created in it inherits.
Result<std::wstring> private_folder() {
  auto sid = user_sid();
  if (!sid) return err(sid.error());
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FRFX;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return err(last_os_error());
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) {
    LocalFree(sd);
    return err(last_os_error());
  }
  unsigned char random[12];
  if (!secure_random(random, sizeof random)) {
    LocalFree(sd);
    return err("no random name");
  }
  std::wstring dir(base, n);
  if (dir.back() != L'\\') dir.push_back(L'\\');
  dir += L"qorva-update-";
  for (unsigned char b : random) {
    const wchar_t* hex = L"0123456789abcdef";
    dir.push_back(hex[b >> 4]);
    dir.push_back(hex[b & 15]);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL made = CreateDirectoryW(dir.c_str(), &sa);  // fails when the name exists: never reused
  std::string why = made ? std::string() : last_os_error();
  LocalFree(sd);
  if (!made) return err(why);
  return dir;
}

Status write_new(const std::wstring& path, std::string_view bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return err(last_os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(f, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      std::string why = last_os_error();
      CloseHandle(f);
      return err(why);
    }
    done += wrote;
  }
  if (!CloseHandle(f)) return err(last_os_error());
  return {};
}

Status outcome(const Result<int>& ran) {
  if (!ran) return err("updater_install: " + ran.error());
  auto code = static_cast<DWORD>(*ran);
  if (code == 0 || code == kRebootRequired || code == kRebootInitiated) return {};
  return err("updater_install: Windows Installer did not install the update (msiexec exit code " +
             std::to_string(code) + ")");
}

Result<std::string> msiexec_path() {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return err(last_os_error());
  return from_wide(std::wstring(sys, n) + L"\\msiexec.exe");
}

}  // namespace

InstallPackage system_package_installer(PackageInstallOptions options) {
  RunInstaller run = options.run ? std::move(options.run) : RunInstaller(spawn_and_wait);
  return [run](const Release&, const std::string& package) -> Status {
    auto msiexec = msiexec_path();
    if (!msiexec) return err("updater_install: no system folder: " + msiexec.error());
    auto dir = private_folder();
    if (!dir) return err("updater_install: no private folder for the package: " + dir.error());
    std::wstring file = *dir + L"\\qorva-update.msi";
    Status done = write_new(file, package);
    if (!done) {
      done = err("updater_install: save " + from_wide(file) + ": " + done.error());
    } else {
      done = outcome(run({*msiexec, "/i", from_wide(file)}));
    }
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir->c_str());
    return done;
  };
}

}  // namespace qv::shell
