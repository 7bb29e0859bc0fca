// The Windows screen back end: monitors from EnumDisplayMonitors and the primary's pixels copied
// from the screen with GDI.
#include "screen.h"

#include <windows.h>

#include "qv/os_error.h"

namespace qv::desktop::screen {

namespace {

// Releases a GDI resource when the scope ends.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

HMONITOR handle_of(const Monitor& m) {
  return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(m.handle));
}

BOOL CALLBACK add_monitor(HMONITOR h, HDC, LPRECT r, LPARAM list) {
  reinterpret_cast<std::vector<Monitor>*>(list)->push_back(
      {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)), r->left, r->top,
       static_cast<std::uint32_t>(r->right - r->left),
       static_cast<std::uint32_t>(r->bottom - r->top)});
  return TRUE;
}

Result<std::vector<Monitor>> list_monitors() {
  std::vector<Monitor> list;
  if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list)))
    return err(last_os_error());
  return list;
}

Result<bool> is_primary(const Monitor& m) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle_of(m), &info)) return err(last_os_error());
  return (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
}

Result<Image> capture(const Monitor& m) {
  if (m.width == 0 || m.height == 0) return err("the monitor has no area");
  HDC screen = GetDC(nullptr);
  if (!screen) return err(last_os_error());
  Defer release_screen{[&] { ReleaseDC(nullptr, screen); }};
  HDC mem = CreateCompatibleDC(screen);
  if (!mem) return err(last_os_error());
  Defer delete_mem{[&] { DeleteDC(mem); }};

  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = static_cast<LONG>(m.width);
  bmi.bmiHeader.biHeight = -static_cast<LONG>(m.height);  // rows top to bottom
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) return err(last_os_error());
  Defer delete_bitmap{[&] { DeleteObject(bitmap); }};
  HGDIOBJ previous = SelectObject(mem, bitmap);
  Defer deselect{[&] { SelectObject(mem, previous); }};
  if (!BitBlt(mem, 0, 0, static_cast<int>(m.width), static_cast<int>(m.height), screen, m.x, m.y,
              SRCCOPY | CAPTUREBLT))
    return err(last_os_error());
  GdiFlush();

  Image frame{m.width, m.height, 4, {}};
  const std::size_t n = static_cast<std::size_t>(m.width) * m.height;
  frame.pixels.resize(n * 4);
  const auto* s = static_cast<const std::uint8_t*>(bits);  // B, G, R, unused
  std::uint8_t* d = frame.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += 4, d += 4) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = 255;
  }
  return frame;
}

}  // namespace

Result<Capture> capture_primary_monitor() {
  auto capture_frame = [](const Monitor& m) -> Result<Capture> {
    Result<Image> rgba = capture(m);
    if (!rgba) return err(rgba.error());
    return capture_of(frame_of(std::move(*rgba)));
  };
  CapturePort port{list_monitors, is_primary, capture_frame};
  return capture_primary_monitor(port);
}

}  // namespace qv::desktop::screen
