// The Win32 shell and a later launch that comes while the running instance is still starting:
// its record is kept until the running instance has its window, never carried out (and lost)
// before it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.h"
#include "shell.h"
#include "single_instance_win.h"

namespace {

using qv::shell::win::SingleInstance;

TEST(ShellLaterLaunchWin, ALaunchBeforeTheWindowExistsWaitsForIt) {
#ifdef QV_NO_WINDOWS_SHELL
  GTEST_SKIP() << "no WebView2 SDK at set-up (no dotnet): this build has no Windows application shell";
#endif
  auto config = qv::config::build_app_config();
  config.identity.identifier = "qv-test-shell-" + std::to_string(GetCurrentProcessId());
  std::vector<bool> seen;  // for each later launch carried out: whether `main` existed then
  qv::shell::Builder builder;
  builder.single_instance([&](const qv::desktop::AppHandlePtr& app, std::vector<std::string>, std::string) {
    seen.push_back(app->has_window(config.window.label));
  });
  // The application is built (the guard held, its facilities made) and its window not made yet.
  auto app = qv::shell::build_platform_app(builder, config);
  ASSERT_TRUE(app) << app.error();

  SingleInstance later(config.identity.identifier);
  ASSERT_EQ(later.acquire({{"later.exe"}, "C:\\"}), SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(later.handover_error(), "");
  // The record is in by now (the send waits for the guard's answer); whatever it made the
  // running instance queue for its main thread runs here.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(seen, std::vector<bool>{}) << "a later launch was carried out before the window existed";
}

}  // namespace
