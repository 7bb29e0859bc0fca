/*
 * Gives secure_folder_chain its Windows operations, bundled by system_folder_port. open_folder
 * reads the facts of a folder from one open handle and hands that handle on, so the facts belong
 * to the very folder the caller then holds. A missing folder goes through create_folder and is
 * opened again; a faulty one must be released before move_aside, since the held handle blocks the
 * rename.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "folder_trust.h"
#include "qv/os_error.h"
#include "qv/utf.h"
#include "service_winsec.h"

namespace qv::helper {

namespace {

bool trusted_in_acl(PSID sid) {
  return is_trusted_account(sid) || IsWellKnownSid(sid, WinCreatorOwnerSid);
}

}  // namespace

// Errs towards true: deny entries are passed over rather than set against the allow entries, and
// an entry that cannot be read counts as open.
bool acl_lets_others_change(void* list) {
  PACL dacl = static_cast<PACL>(list);
  if (!dacl) return true;  // no list at all allows everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return true;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
        header->AceType == SYSTEM_ALARM_ACE_TYPE)
      continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;  // a kind the check cannot weigh
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // Read and execute, 0x001200A9, shares no bit with kFolderChangeRights; modify, 0x001301BF,
    // shares 0x00010116 and so counts unless its account is trusted.
    if ((ace->Mask & kFolderChangeRights) && !trusted_in_acl(&ace->SidStart)) return true;
  }
  return false;
}

namespace {

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. A missing path is a
// success holding none, which tells the caller to make the folder.
qv::Result<std::optional<OpenedFolder>> open_folder(const std::string& path) {
  // Without delete sharing: while it is held, the folder cannot be renamed, moved or removed.
  HANDLE h = CreateFileW(to_wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<OpenedFolder>();
    return err(os_error_text(static_cast<int>(e)));
  }
  // Owned from here on, so each early return below closes the handle.
  OpenedFolder f{std::shared_ptr<void>(h, [](HANDLE x) { CloseHandle(x); }), {}};
  // What cannot be read is an error, not a fault: only a folder seen to be wrong is replaced.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return err(last_os_error());
  f.facts.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.facts.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return err(os_error_text(static_cast<int>(rc)));
  f.facts.trusted_owner = is_trusted_account(owner);
  f.facts.others_may_change = acl_lets_others_change(dacl);
  LocalFree(sd);
  return std::optional<OpenedFolder>(std::move(f));
}

// The security is set as the folder is created, so it never exists with inherited rights; a name
// already taken is an error.
qv::Status create_folder(const std::string& path, FolderKind kind) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const wchar_t* sddl = kind == FolderKind::Shared ? kHelperFolderSddl : kPrivateFolderSddl;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return err(last_os_error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL made = CreateDirectoryW(to_wide(path).c_str(), &sa);
  // The error text is read before LocalFree, which may change the last error.
  std::string why = made ? std::string() : last_os_error();
  LocalFree(sd);
  if (!made) return err(why);
  return {};
}

qv::Result<std::string> move_aside(const std::string& path) {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  std::string aside = fmt::format("{}.untrusted-{}", path,
                                  (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // With no flags the move neither replaces an existing name nor copies to another volume.
  if (!MoveFileExW(to_wide(path).c_str(), to_wide(aside).c_str(), 0)) return err(last_os_error());
  return aside;
}

}  // namespace

FolderPort system_folder_port(std::function<void(std::string_view)> log) {
  return FolderPort{open_folder, create_folder, move_aside, std::move(log)};
}

}  // namespace qv::helper
