#include <windows.h>

#include "wine_stand_ins.h"

namespace qv::helper::testing {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kStandIns[][2] = {{L"tasklist.exe", L"qv-tasklist.exe"},
                                           {L"taskkill.exe", L"qv-taskkill.exe"}};

void set_wine_override(const wchar_t* exe, bool native) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  // 14 is the size in bytes of the value: six wide characters and the ending zero, two bytes each.
  if (native)
    RegSetValueExW(key, exe, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"native"), 14);
  else
    RegDeleteValueW(key, exe);
  RegCloseKey(key);
}

}  // namespace

fs::path system_dir() {
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  return sys;
}

void install_wine_stand_ins(bool install, const fs::path& built) {
  for (auto& [name, stand_in] : kStandIns) {
    fs::path target = system_dir() / name, saved = target;
    saved += L".qv-saved";
    std::error_code ec;
    if (install) {
      if (!fs::exists(saved)) fs::copy_file(target, saved, ec);
      // copy_file without an overwrite option fails on an existing target, so it goes first.
      fs::remove(target, ec);
      fs::copy_file(built / stand_in, target, ec);
    } else if (fs::exists(saved)) {
      fs::remove(target, ec);
      fs::rename(saved, target, ec);
    }
    set_wine_override(name, install);
  }
}

}  // namespace qv::helper::testing
