/*
 * Recognises Wine by an export that its own ntdll adds.
 */
#include <windows.h>

#include "under_wine.h"

namespace qv::helper::testing {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace qv::helper::testing
