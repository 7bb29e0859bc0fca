// The session and power listener on Windows: a hidden top-level window, never shown, registered
// for this session's session-change notifications and for suspend/resume notifications.
#include <windows.h>
#include <wtsapi32.h>

#include "qv/log.h"
#include "system_events.h"

namespace qv::desktop {

namespace {

LRESULT CALLBACK system_event_window_proc(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam) {
  if (message == WM_WTSSESSION_CHANGE) {
    if (auto e = session_change_event(wparam)) handle_system_event(*e);
    return 0;
  }
  if (message == WM_POWERBROADCAST) {
    if (auto e = power_broadcast_event(wparam)) handle_system_event(*e);
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void system_event_thread() {
  const wchar_t* class_name = L"QorvaSystemEventWindow";
  const wchar_t* title = L"QorvaSystemEvents";

  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!instance) {
    log::error(kSystemEventsTarget, "[system_events] GetModuleHandleW failed");
    return;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = system_event_window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = class_name;
  if (!RegisterClassW(&wc)) {
    log::error(kSystemEventsTarget, "[system_events] RegisterClassW failed");
    return;
  }
  HWND window = CreateWindowExW(0, class_name, title, 0, 0, 0, 0, 0, nullptr, nullptr, instance,
                                nullptr);
  if (!window) {
    log::error(kSystemEventsTarget, "[system_events] CreateWindowExW failed");
    return;
  }
  if (!WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION))
    log::error(kSystemEventsTarget, "[system_events] WTSRegisterSessionNotification failed");
  if (!RegisterSuspendResumeNotification(window, DEVICE_NOTIFY_WINDOW_HANDLE))
    log::error(kSystemEventsTarget, "[system_events] RegisterSuspendResumeNotification failed");
  log::info(kSystemEventsTarget, "[system_events] listener started");

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace qv::desktop
