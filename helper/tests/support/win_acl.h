// What a folder's DACL allows to accounts other than SYSTEM and the administrators (Windows tests).
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <string>

namespace qv::helper::testing {

// Whether an allow entry grants Everyone, Users or Authenticated Users any right of `mask` on the
// file or folder (true as well when it has no DACL, which allows everything).
inline bool others_allowed(const std::filesystem::path& p, ACCESS_MASK mask) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = p.wstring();
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return true;
  bool open = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &ace->SidStart;
    bool others = IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinBuiltinUsersSid) ||
                  IsWellKnownSid(sid, WinAuthenticatedUserSid);
    if (others && (ace->Mask & mask)) open = true;
  }
  LocalFree(sd);
  return open;
}

// The rights that change a folder's contents.
inline constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | GENERIC_WRITE | GENERIC_ALL;
// The rights that read them.
inline constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | FILE_LIST_DIRECTORY | GENERIC_READ | GENERIC_ALL;

}  // namespace qv::helper::testing
