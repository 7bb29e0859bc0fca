// The `main` window on Win32: a frame sized in logical pixels at the scale of the monitor that
// holds it (the program is per-monitor DPI aware), kept within the configured limits whatever
// the user drags, always on top as configured, and the requests that bring it forward.
#include <windows.h>

#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>

#include "qv/os_error.h"
#include "qv/utf.h"
#include "shell_win.h"

namespace qv::shell::win {
namespace {

constexpr wchar_t kClass[] = L"QorvaHR.MainWindow";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

UINT window_dpi(HWND hwnd) {
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  return dpi ? dpi : GetDpiForSystem();
}

}  // namespace

FrameInsets MainWindow::frame(UINT dpi) const {
  RECT r{0, 0, 0, 0};
  AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, dpi);
  return {-r.left, -r.top, r.right, r.bottom};
}

double MainWindow::scale() const { return window_dpi(hwnd_) / 96.0; }

Status MainWindow::create(const config::WindowConfig& config, HICON big, HICON small, Events events) {
  config_ = config;
  events_ = std::move(events);
  WNDCLASSEXW wc{sizeof wc};
  wc.lpfnWndProc = &MainWindow::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = big;
  wc.hIconSm = small;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return err("cannot register the window class: " + last_os_error());
  UINT dpi = GetDpiForSystem();
  auto size = outer_size(config.width, config.height, dpi / 96.0, frame(dpi));
  hwnd_ = CreateWindowExW(kExStyle | (config.always_on_top ? WS_EX_TOPMOST : 0), kClass,
                          to_wide(config.title).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT, size.width,
                          size.height, nullptr, nullptr, wc.hInstance, this);
  if (!hwnd_) return err("cannot create the window: " + last_os_error());
  // On a monitor of another scale than the system's, the window asks for its size again there.
  if (window_dpi(hwnd_) != dpi) set_size(config.width, config.height);
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  return {};
}

LRESULT CALLBACK MainWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self ? self->handle(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETMINMAXINFO: {
      UINT dpi = window_dpi(hwnd_);
      auto limits = track_limits(config_, dpi / 96.0, frame(dpi));
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = {limits.min.width, limits.min.height};
      if (limits.max_width) info->ptMaxTrackSize.x = *limits.max_width;
      if (limits.max_height) info->ptMaxTrackSize.y = *limits.max_height;
      // Maximised, the window stays as wide as it may be.
      if (limits.max_width) info->ptMaxSize.x = std::min<LONG>(info->ptMaxSize.x, *limits.max_width);
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: {
      RECT client;
      GetClientRect(hwnd_, &client);
      if (events_.resized) events_.resized(client);
      return 0;
    }
    case WM_MOVE:
      if (events_.moved) events_.moved();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && critical_attention_) {
        critical_attention_ = false;
        FLASHWINFO stop{sizeof stop, hwnd_, FLASHW_STOP, 0, 0};
        FlashWindowEx(&stop);
      }
      break;
    // The program never stands in the way of the session's end; it asks only for the time its
    // way out takes, which WM_ENDSESSION spends before it returns.
    case WM_QUERYENDSESSION:
      if (events_.session_may_end) events_.session_may_end();
      return TRUE;
    case WM_ENDSESSION:
      if (events_.session_end) events_.session_end(wp != FALSE, lp);
      return 0;
    case WM_CLOSE:
      if (intercept_close_) {
        if (events_.close_requested) events_.close_requested();
        return 0;
      }
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY: {
      hwnd_ = nullptr;
      if (events_.destroyed) events_.destroyed();
      return 0;
    }
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

void MainWindow::unminimize() {
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
}

void MainWindow::show() { ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_SHOW : SW_SHOWNA); }

void MainWindow::set_focus() {
  if (!IsWindowVisible(hwnd_) || IsIconic(hwnd_) || GetForegroundWindow() == hwnd_) return;
  if (SetForegroundWindow(hwnd_)) return;
  // The system refuses the foreground to a program that is not in front: joined for a moment to
  // the input of the thread that is, the request goes through.
  DWORD fg = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  DWORD me = GetCurrentThreadId();
  bool joined = fg && fg != me && AttachThreadInput(me, fg, TRUE);
  BringWindowToTop(hwnd_);
  SetForegroundWindow(hwnd_);
  if (joined) AttachThreadInput(me, fg, FALSE);
}

void MainWindow::center() {
  MONITORINFO mi{sizeof mi};
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi)) return;
  RECT r;
  GetWindowRect(hwnd_, &r);
  int w = r.right - r.left, h = r.bottom - r.top;
  const RECT& area = mi.rcWork;
  SetWindowPos(hwnd_, nullptr, area.left + (area.right - area.left - w) / 2,
               area.top + (area.bottom - area.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::request_attention(desktop::Attention kind) {
  if (GetForegroundWindow() == hwnd_ && !IsIconic(hwnd_)) return;
  FLASHWINFO f{sizeof f, hwnd_, 0, 0, 0};
  if (kind == desktop::Attention::Critical) {
    f.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;  // until the window comes to the foreground
    critical_attention_ = true;
  } else {
    f.dwFlags = FLASHW_TRAY;
    f.uCount = 4;
  }
  FlashWindowEx(&f);
}

bool MainWindow::is_minimized() const { return IsIconic(hwnd_) != FALSE; }
bool MainWindow::is_visible() const { return IsWindowVisible(hwnd_) != FALSE; }

std::vector<MonitorInfo> MainWindow::monitors() {
  std::vector<MonitorInfo> list;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM p) -> BOOL {
        auto* out = reinterpret_cast<std::vector<MonitorInfo>*>(p);
        MONITORINFOEXW mi{};
        mi.cbSize = sizeof mi;
        if (!GetMonitorInfoW(m, &mi)) return TRUE;
        UINT dx = 96, dy = 96;
        if (GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &dx, &dy) != S_OK) dx = 96;
        MonitorInfo info{from_wide(mi.szDevice), mi.rcMonitor.left, mi.rcMonitor.top,
                         mi.rcMonitor.right - mi.rcMonitor.left, mi.rcMonitor.bottom - mi.rcMonitor.top,
                         dx / 96.0};
        // The primary monitor first: the page places its window on the first one.
        if (mi.dwFlags & MONITORINFOF_PRIMARY)
          out->insert(out->begin(), std::move(info));
        else
          out->push_back(std::move(info));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

void MainWindow::set_size(int width, int height) {
  UINT dpi = window_dpi(hwnd_);
  auto size = outer_size(width, height, dpi / 96.0, frame(dpi));
  SetWindowPos(hwnd_, nullptr, 0, 0, size.width, size.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::set_position(int x, int y) {
  double s = scale();
  SetWindowPos(hwnd_, nullptr, static_cast<int>(std::lround(x * s)), static_cast<int>(std::lround(y * s)), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::set_always_on_top(bool on) {
  SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void MainWindow::set_title(const std::string& title) { SetWindowTextW(hwnd_, to_wide(title).c_str()); }

void MainWindow::close() { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

void MainWindow::destroy() { DestroyWindow(hwnd_); }

}  // namespace qv::shell::win
