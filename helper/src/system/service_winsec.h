// Windows security checks the helper makes before it trusts a file or folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace qv::helper {

// Whether the UTF-16 text has no unpaired surrogate.
bool is_valid_utf16(std::wstring_view text);
// The accounts that may own and change what the helper trusts: LocalSystem, the built-in
// Administrators, TrustedInstaller (owner of Windows' own folders), and the account the helper
// itself runs as (LocalSystem for the service), which could write all of it anyway.
bool is_trusted_account(PSID sid);
// Whether the file or folder (by handle, or by path) is owned by a trusted account.
bool owned_by_trusted_account(HANDLE handle);
bool owned_by_trusted_account(const std::wstring& path);

// The helper's folder %ProgramData%\Qorva: owned by the administrators; SYSTEM and Administrators
// may change it, users may read it.
inline constexpr wchar_t kHelperFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// A folder of SYSTEM and the Administrators alone: no other account may read or change it.
inline constexpr wchar_t kPrivateFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace qv::helper
