// The tray icon on Win32: the application icon in the notification area with its tooltip; no
// menu and no click handling. Added again when the taskbar comes back after Explorer restarted.
#include <windows.h>

#include <shellapi.h>

#include "qv/utf.h"
#include "shell_win.h"

namespace qv::shell::win {
namespace {

constexpr UINT kTrayId = 1;

NOTIFYICONDATAW icon_data(HWND owner) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = owner;
  d.uID = kTrayId;
  return d;
}

}  // namespace

UINT Tray::taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Status Tray::add(HWND owner, HICON icon, const std::string& tooltip) {
  owner_ = owner;
  icon_ = icon;
  tooltip_ = to_wide(tooltip);
  NOTIFYICONDATAW d = icon_data(owner_);
  d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.hIcon = icon_;
  wcsncpy_s(d.szTip, tooltip_.c_str(), _TRUNCATE);
  if (!Shell_NotifyIconW(NIM_ADD, &d)) return err("the notification area refused the icon");
  d.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &d);
  added_ = true;
  return {};
}

void Tray::on_taskbar_created() {
  if (!owner_) return;
  added_ = false;
  (void)add(owner_, icon_, from_wide(tooltip_));
}

void Tray::remove() {
  if (!added_) return;
  NOTIFYICONDATAW d = icon_data(owner_);
  Shell_NotifyIconW(NIM_DELETE, &d);
  added_ = false;
}

}  // namespace qv::shell::win
