// The application handle both back ends hand to the native side. Its window requests, events
// and exit reach the back end's window through ShellPlatform, always on the main thread: actions
// from other threads are handed over and not waited for, the two queries wait (MainThread).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "main_thread.h"

namespace qv::shell {

// What a back end does for the handle; every member runs on the main thread, except
// window_exists, which any thread may ask (a lookup by label never waits for the main thread).
class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  virtual bool window_exists(std::string_view label) = 0;
  virtual void window_unminimize() = 0;
  virtual void window_show() = 0;
  // When the window is visible and not already in front, brings it to the foreground.
  virtual void window_set_focus() = 0;
  virtual void window_center() = 0;
  virtual void window_request_attention(desktop::Attention kind) = 0;
  virtual bool window_is_minimized() = 0;
  virtual bool window_is_visible() = 0;
  // Runs `script` in the window's page.
  virtual void run_page_script(const std::string& script) = 0;
  // The platform web view of the window (WebKitWebView*, ICoreWebView2Controller*), or null.
  virtual void* platform_webview(std::string_view label) = 0;
  // Ends the event loop; the process ends with `code`.
  virtual void quit(int code) = 0;
  // The system ends the program: through the back end's ProgramEnding.
  virtual void end_for_system(const desktop::SystemEnd& why, std::function<void()> released) = 0;
  // Releases the single-instance guard, starts the executable again and ends this process.
  [[noreturn]] virtual void restart_now() = 0;
};

class ShellHandle final : public desktop::AppHandle {
 public:
  // `data_dir`: the application's local data folder, or nullopt when it cannot be known.
  ShellHandle(MainThread& main, ShellPlatform& platform, std::optional<std::filesystem::path> data_dir)
      : main_(main), platform_(platform), data_dir_(std::move(data_dir)) {}

  void post(std::function<void()> task) override { main_.post(std::move(task)); }
  void emit(std::string_view event, const OrderedJson& payload) override { (void)try_emit(event, payload); }
  Status try_emit(std::string_view event, const OrderedJson& payload) override;
  bool has_window(std::string_view label) override;
  Status window_unminimize(std::string_view label) override;
  Status window_show(std::string_view label) override;
  Status window_set_focus(std::string_view label) override;
  Status window_center(std::string_view label) override;
  Status window_request_attention(std::string_view label, desktop::Attention kind) override;
  Result<bool> window_is_minimized(std::string_view label) override;
  Result<bool> window_is_visible(std::string_view label) override;
  std::optional<std::filesystem::path> app_local_data_dir() override { return data_dir_; }
  std::optional<std::filesystem::path> app_log_dir() override;
  void exit(int code) override;
  void end_for_system(desktop::SystemEnd why, std::function<void()> released) override;
  [[noreturn]] void restart() override;

  MainThread& main_thread() { return main_; }
  ShellPlatform& platform() { return platform_; }

  // On the main thread: `fn` is run again with each web view the back end builds later in the
  // window's place (see with_each_platform_webview).
  void keep_for_new_webviews(std::string label, std::function<void(void* webview)> fn);
  // On the main thread: the back end has built a new web view for the window; what was kept for
  // it runs with the new one, in the order it was kept.
  void webview_replaced(std::string_view label);

 private:
  Status window_action(std::string_view label, std::function<void()> fn);
  Result<bool> window_query(std::string_view label, std::function<bool()> fn);

  MainThread& main_;
  ShellPlatform& platform_;
  std::optional<std::filesystem::path> data_dir_;
  std::vector<std::pair<std::string, std::function<void(void*)>>> webview_setup_;  // main thread only
};

}  // namespace qv::shell
