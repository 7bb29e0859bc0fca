// The Windows foreground window under Wine: a window the test creates and brings forward is
// reported with its title (cut as the title buffer cuts it) and this test's own process.
#include <gtest/gtest.h>
#include <windows.h>

#include "monitoring/monitoring.h"
#include "qv/utf.h"
#include "support/eventually.h"

namespace qv::desktop {
namespace {

using testing::eventually;

HWND make_window(const std::wstring& title) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"qv_window_info_test";
  RegisterClassW(&wc);  // fails harmlessly once registered
  return CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                         50, 50, 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
}

void pump() {
  for (MSG msg; PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);) DispatchMessageW(&msg);
}

TEST(ForegroundWindow, ReportsTheWindowBroughtForwardAndItsProcess) {
  wchar_t module[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::string exe = from_wide(std::wstring_view(module, len));
  std::string stem = exe.substr(exe.find_last_of('\\') + 1);
  stem = stem.substr(0, stem.rfind('.'));  // no version resource: the file name's stem

  struct Case {
    const char* name;
    std::wstring title;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", L"Quarterly report - Editor", "Quarterly report - Editor"},
      {"empty", L"", ""},
      {"300 characters keep 254", std::wstring(300, L'x'), std::string(254, 'x')},
      {"a pair cut in half ends in U+FFFD", std::wstring(253, L'a') + L"\U0001F600",
       std::string(253, 'a') + "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND w = make_window(c.title);
    ASSERT_NE(w, nullptr);
    Result<ActiveWindowInfo> info = err("not asked");
    // Other tests' windows may take the foreground meanwhile: bring ours forward until seen.
    EXPECT_TRUE(eventually([&] {
      SetForegroundWindow(w);
      pump();
      if (GetForegroundWindow() != w) return false;
      info = get_active_window_info();
      return info.ok() && info->process_id == GetCurrentProcessId() && info->title == c.expected;
    })) << (info.ok() ? info->title : info.error());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->process_path, exe);
    EXPECT_EQ(info->app_name, stem);
    DestroyWindow(w);
    pump();
  }
}

}  // namespace
}  // namespace qv::desktop
