// The Win32 back end's pieces, one file each: the `main` window (window_win.cpp), the tray icon
// (tray_win.cpp), the WebView2 web view with the page's bridge and the embedded assets
// (webview_win.cpp) and the COM callback objects they share; the single-instance guard has its
// own header (single_instance_win.h). shell_win.cpp joins them into the application.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "app_config.h"
#include "app_handle.h"
#include "com_win.h"
#include "facilities.h"
#include "restart_order.h"
#include "single_instance_win.h"
#include "window_geometry.h"
#include "qv/result.h"

namespace qv::shell::win {

// A string the web view allocated, freed with CoTaskMemFree.
std::string take_co_string(LPWSTR s);

// ------------------------------------------------------------------ the main window

class MainWindow final : public PageWindowPort {
 public:
  struct Events {
    std::function<void()> close_requested;  // a close while interception is on
    std::function<void()> destroyed;
    std::function<void(RECT client)> resized;
    std::function<void()> moved;
    // The session may end (WM_QUERYENDSESSION): the window always answers yes, after this.
    std::function<void()> session_may_end;
    // WM_ENDSESSION: `ending` is its wParam, `flags` its lParam (ENDSESSION_LOGOFF, …); the
    // session ends once this returns.
    std::function<void(bool ending, LPARAM flags)> session_end;
  };
  Status create(const config::WindowConfig& config, HICON big, HICON small, Events events);
  HWND hwnd() const { return hwnd_; }

  void unminimize();
  void show();
  void set_focus();
  void center();
  void request_attention(desktop::Attention kind);
  bool is_minimized() const;
  bool is_visible() const;

  std::vector<MonitorInfo> monitors() override;
  void set_size(int width, int height) override;
  void set_position(int x, int y) override;
  void set_always_on_top(bool on) override;
  void set_title(const std::string& title) override;
  void set_intercept_close(bool on) override { intercept_close_ = on; }
  void close() override;
  void destroy() override;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  double scale() const;
  FrameInsets frame(UINT dpi) const;

  config::WindowConfig config_;
  Events events_;
  HWND hwnd_ = nullptr;
  bool intercept_close_ = false;
  bool critical_attention_ = false;
};

// ------------------------------------------------------------------ the tray icon

class Tray {
 public:
  ~Tray() { remove(); }
  Status add(HWND owner, HICON icon, const std::string& tooltip);
  // After the taskbar came back (Explorer restarted), the icon is added again.
  void on_taskbar_created();
  void remove();
  static UINT taskbar_created_message();

 private:
  HWND owner_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  bool added_ = false;
};

// ------------------------------------------------------------------ the web view

class WebView {
 public:
  enum class PageEnd { RendererExited, BrowserExited };
  struct Setup {
    const config::AppConfig* config = nullptr;
    std::filesystem::path loader;  // WebView2Loader.dll beside the executable
    std::optional<std::filesystem::path> user_data;
    std::vector<std::string> scripts;  // injected at document start, in order
    std::string csp;
    // A page message: the page's origin and the message as JSON text.
    std::function<void(std::string origin, std::string json)> message;
    // A new page starts loading.
    std::function<void()> navigation_started;
    // The page's process has ended: the page can answer nothing more until it is loaded again
    // (load_again) or, when the browser process went and closed the web view with it, until a
    // new web view is built (build_again).
    std::function<void(PageEnd end)> page_ended;
    // The web view is ready (or failed: no runtime, no environment, no controller); again after
    // each build_again.
    std::function<void(Status)> ready;
  };
  ~WebView();
  // Loads the loader and asks for the environment; `ready` follows on this thread's loop.
  Status start(HWND parent, Setup setup);
  void resize(RECT bounds);
  void notify_moved();
  void run_script(const std::string& script);
  void post_json(const std::string& json);
  ICoreWebView2Controller* controller() const { return controller_.get(); }
  // Closes the controller and lets the environment go; a handle to wait on for the browser
  // process's end (the caller closes it), or null when there is none to wait for.
  HANDLE close_taking_browser();
  // Loads the start page again in the same web view (after its renderer exited).
  void load_again();
  // A new environment, controller and web view in the same window, set up as the first was
  // (after the browser process exited and closed the old one); `ready` follows on the loop.
  void build_again();

 private:
  HRESULT create_environment();
  // Lets the controller, the web view and the environment go.
  void let_go();
  // Schedules another try of a start that failed with `hr` when it may pass then; else fails
  // the start with `why` (when `fail_now`). True when another try is due.
  bool retry_or_fail(HRESULT hr, const std::string& why, bool fail_now = true);
  // Creates the environment from the loop: another try, or a new web view in place of a closed one.
  static void CALLBACK start_timer(HWND hwnd, UINT msg, UINT_PTR id, DWORD time);
  void on_environment(ICoreWebView2Environment* env);
  void on_controller(ICoreWebView2Controller* controller);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void fail(const std::string& why);

  HWND parent_ = nullptr;
  Setup setup_;
  HMODULE loader_ = nullptr;
  FARPROC create_env_ = nullptr;
  StartRetry retry_;
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  bool done_ = false;
};

}  // namespace qv::shell::win
