// The Windows service manager: the service control manager, through the Win32 service functions.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "service.h"
#include "service_control.h"
#include "system/helper_log.h"
#include "system/service_winsec.h"
#include "update/staged.h"

namespace qv::helper {

namespace {

// How the service-control functions tell a failed system call.
const std::string kWinapiFailed(kWinapiCallFailed);

// Rights that change a file or folder: replace or append to it, add or delete entries in it,
// change its access list or take it over.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                      WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                      MAXIMUM_ALLOWED;
// Rights on a folder above the helper's that could replace what lies below it: delete or rename
// its entries or itself, change its access list or take it over.
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                       GENERIC_ALL | MAXIMUM_ALLOWED;

// Whether anyone but a trusted writer holds any of `rights` on the file or folder.
qv::Status only_administrators_write(const std::wstring& path, ACCESS_MASK rights = kChangeRights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return qv::err(qv::from_wide(path) + ": " + qv::os_error_text(static_cast<int>(rc)));
  // The owner counts whatever the entries say, since an owner can rewrite the access list. A null
  // list grants everyone everything and so fails; an empty list grants nothing, and the loop then
  // has no entry to fail on.
  bool safe = is_trusted_account(owner) && dacl != nullptr;
  for (DWORD i = 0; safe && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    // One shared bit is enough. An entry for ordinary users with FILE_APPEND_DATA (on a folder:
    // add a subfolder) fails the check under kChangeRights but passes under kReplaceRights, which
    // leaves that bit out.
    if ((allowed->Mask & rights) && !is_trusted_account(sid)) safe = false;
  }
  LocalFree(sd);
  if (!safe)
    return qv::err(qv::from_wide(path) +
                   " can be changed by accounts other than SYSTEM and Administrators; install the helper "
                   "where only they can write");
  return {};
}

// Carries out the steps of ServiceManager over two handles. open_manager comes first, as
// open_service and create_service need scm_; the calls on a service need the service_ that one of
// those two sets. A failed open_service leaves service_ null, so create_service can follow it;
// after a success it must not, because the assignment would drop an open handle.
class ScmManager final : public ServiceManager {
 public:
  ~ScmManager() override {
    if (service_) CloseServiceHandle(service_);
    if (scm_) CloseServiceHandle(scm_);
  }
  qv::Status open_manager(ServiceAccess access) override {
    DWORD rights = access == ServiceAccess::Install ? SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE
                                                    : SC_MANAGER_CONNECT;
    scm_ = OpenSCManagerW(nullptr, nullptr, rights);
    if (!scm_) return qv::err(kWinapiFailed);
    return {};
  }
  qv::Result<std::string> running_executable() override {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      // A full buffer means the path was cut off: the call then returns the buffer's size, not the
      // length needed. So the size doubles, 260, 520, 1040, until the result is shorter than it.
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return qv::err(qv::last_os_error());
      if (n < buf.size()) return qv::from_wide(std::wstring_view(buf.data(), n));
      buf.resize(buf.size() * 2);
    }
  }
  qv::Status check_protected_location(const std::string& exe) override {
    std::wstring file = qv::to_wide(exe);
    if (auto st = only_administrators_write(file); !st) return st;
    std::size_t sep = file.find_last_of(L"\\/");
    if (sep == std::wstring::npos) return {};
    std::wstring dir = file.substr(0, sep);
    // A bare C: would mean the current folder on that drive, not its root, so the backslash is put
    // back.
    if (dir.size() == 2 && dir[1] == L':') dir.push_back(L'\\');
    if (auto st = only_administrators_write(dir); !st) return st;
    // Every folder above it too, for the rights that could put another folder in the place of
    // the one below (adding a new entry, as users may at a drive's root, cannot).
    while (dir.size() > 3) {
      std::size_t up = dir.find_last_of(L"\\/", dir.size() - 2);
      if (up == std::wstring::npos) break;
      dir = dir.substr(0, up);
      if (dir.size() == 2 && dir[1] == L':') dir.push_back(L'\\');
      if (auto st = only_administrators_write(dir, kReplaceRights); !st) return st;
    }
    return {};
  }
  qv::Status open_service(ServiceAccess access) override {
    DWORD rights = access == ServiceAccess::Install
                       ? SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP
                       : DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
    service_ = OpenServiceW(scm_, name().c_str(), rights);
    if (!service_) return qv::err(kWinapiFailed);
    return {};
  }
  qv::Status create_service(const ServiceDefinition& def) override {
    std::wstring display = qv::to_wide(kServiceDisplayName);
    std::wstring cmd = qv::to_wide(def.command_line());
    // This handle carries only the rights to change the configuration and to start, enough for
    // set_description and start_service; the query, stop and delete calls need one from
    // open_service. The null account name makes the service run as LocalSystem.
    service_ = CreateServiceW(scm_, name().c_str(), display.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service_) return qv::err(kWinapiFailed);
    return {};
  }
  void set_description(std::string_view text) override {
    std::wstring d = qv::to_wide(text);
    SERVICE_DESCRIPTIONW desc{d.data()};
    ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &desc);
  }
  qv::Status start_service() override {
    // Success means the start was accepted, not that the service is running yet.
    if (!StartServiceW(service_, 0, nullptr)) return qv::err(kWinapiFailed);
    return {};
  }
  qv::Result<std::string> registered_executable() override {
    // The call puts the structure and the strings it points to into this one buffer, hence the
    // alignment and the spare room.
    alignas(QUERY_SERVICE_CONFIGW) unsigned char buf[8192];
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf);
    DWORD needed = 0;
    if (!QueryServiceConfigW(service_, cfg, sizeof buf, &needed)) return qv::err(kWinapiFailed);
    std::wstring cmd = cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"";
    return normalise_service_command(qv::from_wide(cmd));
  }
  qv::Status change_config(const ServiceDefinition& def) override {
    std::wstring display = qv::to_wide(kServiceDisplayName);
    std::wstring cmd = qv::to_wide(def.command_line());
    // Null leaves a setting as it is, so the account, its password and the dependencies survive
    // the change.
    if (!ChangeServiceConfigW(service_, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str()))
      return qv::err(kWinapiFailed);
    return {};
  }
  // None means the state could not be told, which a caller must keep apart from false:
  // SERVICE_STOPPED gives true, SERVICE_STOP_PENDING false, a state outside the known range none.
  std::optional<bool> is_stopped() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
      return std::nullopt;
    if (st.dwCurrentState < SERVICE_STOPPED || st.dwCurrentState > SERVICE_PAUSED) return std::nullopt;
    return st.dwCurrentState == SERVICE_STOPPED;
  }
  // Nothing is returned: a refused or failed stop shows only in is_stopped.
  void send_stop() override {
    SERVICE_STATUS st{};
    ControlService(service_, SERVICE_CONTROL_STOP, &st);
  }
  // This only marks the service for deletion; it goes once it has stopped and every open handle to
  // it is closed, this object's own included.
  qv::Status delete_service() override {
    if (!DeleteService(service_)) return qv::err(kWinapiFailed);
    return {};
  }
  void pause(std::chrono::milliseconds how_long) override { Sleep(static_cast<DWORD>(how_long.count())); }
  // The full qualification is needed: the bare name would call this member again without end.
  bool update_in_progress() override { return qv::helper::update_in_progress(); }
  void log(std::string_view message) override { helper_log(message); }

 private:
  static std::wstring name() { return qv::to_wide(kServiceName); }
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() { return std::make_unique<ScmManager>(); }

}  // namespace qv::helper
