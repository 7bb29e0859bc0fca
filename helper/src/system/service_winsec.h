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

// Makes the folder `dir` with the security descriptor `sddl` (missing folders above it get the
// default security); a folder already at the path is left as it is.
void create_folder_with_security(const std::wstring& dir, const wchar_t* sddl);
// Opens the folder at `dir` itself, never what a link there leads to, for reading its attributes
// and security, without delete sharing (so it cannot be renamed or swapped while held). None when
// it cannot be opened, is no folder, is a reparse point or is not owned by a trusted account.
HANDLE open_trusted_folder(const std::wstring& dir);

}  // namespace qv::helper
