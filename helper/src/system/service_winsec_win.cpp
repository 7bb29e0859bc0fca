/*
 * Decides whether the owner of a file or folder is an account the helper accepts, and checks
 * UTF-16 text for broken surrogate pairs. Both ownership functions fetch the owner, by handle or
 * by path, and pass it through owner_ok to is_trusted_account. The two SIDs that have to be looked
 * up are kept in function statics after first use.
 */
#include "service_winsec.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace qv::helper {

bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    // A high surrogate directly followed by a low one is skipped as a pair. D83D DE00 passes,
    // while D83D 0041, a lone DE00 and a D83D at the end reach the test below and fail.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

namespace {

// The SID of the account the process runs as, read once.
const std::vector<unsigned char>& own_user_sid() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD n = 0;
    // This call supplies no buffer and just reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<unsigned char> buf(n);
    if (n && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
      PSID s = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      auto* p = static_cast<unsigned char*>(s);
      // The SID lies inside buf, which ends with this function, so its bytes are copied out. After
      // a failure the stored result stays empty and matches no account.
      out.assign(p, p + GetLengthSid(s));
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

PSID trusted_installer_sid() {
  static PSID sid = [] {
    PSID s = nullptr;
    ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1849952106-3111462889", &s);
    return s;
  }();
  return sid;
}

// The owner points into the descriptor, so it must be judged before the descriptor is freed. When
// the query failed, rc rules the answer and the owner is not looked at.
bool owner_ok(DWORD rc, PSID owner, PSECURITY_DESCRIPTOR sd) {
  bool ok = rc == ERROR_SUCCESS && is_trusted_account(owner);
  if (sd) LocalFree(sd);
  return ok;
}

}  // namespace

bool is_trusted_account(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  if (PSID ti = trusted_installer_sid(); ti && EqualSid(sid, ti)) return true;
  const auto& own = own_user_sid();
  return !own.empty() && EqualSid(sid, const_cast<unsigned char*>(own.data()));
}

bool owned_by_trusted_account(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &sd);
  return owner_ok(rc, owner, sd);
}

bool owned_by_trusted_account(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
  return owner_ok(rc, owner, sd);
}

}  // namespace qv::helper
