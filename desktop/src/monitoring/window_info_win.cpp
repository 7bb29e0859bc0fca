// The foreground window on Windows: GetForegroundWindow, its title, its owning process's image
// path, and the application's name from that executable's version resource. For the frame that
// Windows draws around a packaged application, the application inside it.
#include "window_info.h"

#include <windows.h>
#include <dwmapi.h>

#include <fmt/format.h>

#include <vector>

#include "qv/utf.h"

namespace qv::desktop::window_info {

namespace {

std::u16string_view units_of(const wchar_t* s, std::size_t n) {
  return {reinterpret_cast<const char16_t*>(s), n};
}

// Whether the units are well-formed UTF-16: only then do they survive the way through UTF-8,
// where every unpaired surrogate becomes U+FFFD.
bool is_valid_utf16(std::u16string_view units) {
  return utf8_to_utf16(utf16_to_utf8(units)) == units;
}

// The process's executable in Win32 form; nothing when the process cannot be opened with
// limited query rights, the path does not fit 260 units, or it is not valid UTF-16.
std::optional<std::wstring> image_path_of(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  wchar_t buffer[260];
  DWORD size = 260;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  CloseHandle(process);
  if (!ok || size >= 260) return std::nullopt;
  std::wstring path(buffer, size);
  path.resize(wcsnlen(path.c_str(), path.size()));
  if (!is_valid_utf16(units_of(path.data(), path.size()))) return std::nullopt;
  return path;
}

// The version resource's FileDescription under its first translation, else the file name
// without its last extension.
std::string app_name_of(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size > 0) {
    std::vector<BYTE> data(size);
    void* translation = nullptr;
    UINT translation_len = 0;
    if (GetFileVersionInfoW(path.c_str(), 0, size, data.data()) &&
        VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translation,
                       &translation_len) &&
        translation_len >= 4) {
      const auto* codes = static_cast<const WORD*>(translation);
      std::wstring key = to_wide(
          fmt::format("\\StringFileInfo\\{:04x}{:04x}\\FileDescription", codes[0], codes[1]));
      void* text = nullptr;
      UINT text_len = 0;
      if (VerQueryValueW(data.data(), key.c_str(), &text, &text_len) && text && text_len > 0) {
        std::string name =
            utf16_to_utf8(units_of(static_cast<const wchar_t*>(text), text_len));
        std::size_t first = name.find_first_not_of('\0');
        if (first != std::string::npos)
          return name.substr(first, name.find_last_not_of('\0') - first + 1);
      }
    }
  }
  std::string text = from_wide(path);
  return std::string(strip_last_extension(file_name_of(text)));
}

}  // namespace

std::optional<ActiveWindowInfo> query_foreground_window() {
  HWND window = GetForegroundWindow();
  RECT bounds;
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds)) &&
      !GetWindowRect(window, &bounds))
    return std::nullopt;

  wchar_t title[kMaxTitleUnits + 1] = {};
  int title_len = GetWindowTextW(window, title, static_cast<int>(kMaxTitleUnits + 1));
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::optional<std::wstring> path = image_path_of(pid);
  if (!path) return std::nullopt;

  // A packaged application's frame: report the application that has the focus inside it.
  if (file_name_of(from_wide(*path)) == "ApplicationFrameHost.exe") {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (GetGUIThreadInfo(0, &gui)) {
      HWND inner = gui.hwndFocus ? gui.hwndFocus : gui.hwndActive;
      DWORD inner_pid = 0;
      if (inner) GetWindowThreadProcessId(inner, &inner_pid);
      if (std::optional<std::wstring> inner_path = inner_pid ? image_path_of(inner_pid)
                                                             : std::nullopt) {
        pid = inner_pid;
        path = std::move(inner_path);
      }
    }
  }

  ActiveWindowInfo info;
  info.title = title_from_utf16(units_of(title, title_len > 0 ? title_len : 0));
  info.process_id = pid;
  info.process_path = from_wide(*path);
  info.app_name = app_name_of(*path);
  return info;
}

}  // namespace qv::desktop::window_info
