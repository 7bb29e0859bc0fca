// The input hooks on Windows: WH_KEYBOARD_LL and WH_MOUSE_LL owned by `hook_thread`, which
// serves them from its message loop at time-critical priority and reinstalls them when it is
// sent kWmReinstallHooks.
#include <windows.h>

#include "input_hooks.h"

namespace qv::desktop {

namespace {

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    note_input_event(GetTickCount64(), (k->flags & kKeyboardInjectedMask) != 0);
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK mouse_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    note_input_event(GetTickCount64(), (m->flags & kMouseInjectedMask) != 0);
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The hook thread's own handles; no other thread touches them.
struct HookPair {
  HHOOK keyboard_hook = nullptr;
  HHOOK mouse_hook = nullptr;
};

// Keeps the previous hook of a kind until its replacement is in place.
void install_hooks(HookPair& pair, InstallReason reason) {
  HMODULE module = GetModuleHandleW(nullptr);
  HookInstallOutcome o;
  o.reason = reason;
  HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc, module, 0);
  if (!keyboard) o.keyboard_error = GetLastError();
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_proc, module, 0);
  if (!mouse) o.mouse_error = GetLastError();
  if (keyboard) {
    if (pair.keyboard_hook) UnhookWindowsHookEx(pair.keyboard_hook);
    pair.keyboard_hook = keyboard;
  }
  if (mouse) {
    if (pair.mouse_hook) UnhookWindowsHookEx(pair.mouse_hook);
    pair.mouse_hook = mouse;
  }
  o.keyboard_new = keyboard != nullptr;
  o.mouse_new = mouse != nullptr;
  o.keyboard_present = pair.keyboard_hook != nullptr;
  o.mouse_present = pair.mouse_hook != nullptr;
  record_hook_install(o);
}

}  // namespace

std::uint64_t system_tick_ms() { return GetTickCount64(); }

std::optional<std::uint32_t> system_last_input_time() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return std::nullopt;
  return static_cast<std::uint32_t>(info.dwTime);
}

std::uint32_t post_hook_reinstall(std::uint32_t thread_id) {
  if (PostThreadMessageW(thread_id, kWmReinstallHooks, 0, 0)) return 0;
  DWORD e = GetLastError();
  return e != 0 ? e : 1;
}

void hook_thread_main() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    DWORD e = GetLastError();
    hook_priority_error.store(e != 0 ? e : 1);
  }
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  hook_thread_started(GetCurrentThreadId());

  HookPair pair;
  install_hooks(pair, InstallReason::Startup);

  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kWmReinstallHooks) {
      install_hooks(pair, InstallReason::Reinstall);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  if (pair.keyboard_hook) UnhookWindowsHookEx(pair.keyboard_hook);
  if (pair.mouse_hook) UnhookWindowsHookEx(pair.mouse_hook);
  hook_thread_ended();
}

}  // namespace qv::desktop
