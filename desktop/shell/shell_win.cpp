// The Win32 back end of the shell: joins the `main` window, the tray icon, the WebView2 web view,
// the single-instance guard, start at login and the page's facilities into the application the
// native side runs in. Work from other threads reaches the main thread as messages to a hidden
// window of its own; the message loop is the event loop.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <process.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <thread>

#include "assets.h"
#include "autostart.h"
#include "bridge.h"
#include "facilities.h"
#include "handover.h"
#include "page_revival.h"
#include "program_ending.h"
#include "qv/fs.h"
#include "qv/log.h"
#include "qv/os_error.h"
#include "qv/utf.h"
#include "restart_order.h"
#include "shell.h"
#include "shell_handle.h"
#include "shell_win.h"
#include "updater.h"
#include "winhttp_transport.h"

namespace qv::shell {
namespace {

using namespace win;

constexpr std::string_view kTarget = "app_lib::shell";
constexpr UINT kRunTask = WM_APP + 1;
constexpr wchar_t kTaskClass[] = L"QorvaHR.Tasks";

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; argv && i < n; ++i) args.push_back(from_wide(argv[i]));
  if (argv) LocalFree(argv);
  return args;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : from_wide(p.wstring());
}

std::optional<std::filesystem::path> local_app_data() {
  PWSTR path = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path)) && path && *path)
    out = std::filesystem::path(path);
  CoTaskMemFree(path);
  return out;
}

// Ends the process without running static destructors: the native side's detached threads use
// process-wide objects to the very end. Log lines are already written.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

// What Windows shows beside the program while its way out holds the session's end back.
constexpr wchar_t kShutdownBlockReason[] = L"Saving the time tracked";

HICON app_icon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED));
}

class WinShellApp final : public App, public ShellPlatform, public RestartPorts {
 public:
  WinShellApp(const Builder& builder, config::AppConfig config)
      : builder_(builder),
        config_(std::move(config)),
        main_([this](std::function<void()> task) {
          auto* heap = new std::function<void()>(std::move(task));
          if (!PostMessageW(task_window_, kRunTask, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
        }),
        args_(process_arguments()),
        exe_(current_executable().value_or(std::filesystem::path())),
        ending_({[this](const OrderedJson& payload) { (void)handle_->try_emit(kProgramEndingEvent, payload); },
                 [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                   std::thread([this, delay, fn = std::move(fn)]() mutable {
                     std::this_thread::sleep_for(delay);
                     main_.post(std::move(fn));
                   }).detach();
                 },
                 [this] { quit(0); },
                 [this] { stop_taking_launches(); }}),
        revival_(ending_, {[] { return PageRevival::Clock::now(); }, [this](int status) { end_without_page(status); }}) {}

  Status build();
  [[noreturn]] void run() override;

  // --- ShellPlatform ---
  bool window_exists(std::string_view label) override { return label == config_.window.label && window_open_; }
  void window_unminimize() override { window_.unminimize(); }
  void window_show() override { window_.show(); }
  void window_set_focus() override { window_.set_focus(); }
  void window_center() override { window_.center(); }
  void window_request_attention(desktop::Attention kind) override { window_.request_attention(kind); }
  bool window_is_minimized() override { return window_.is_minimized(); }
  bool window_is_visible() override { return window_.is_visible(); }
  void run_page_script(const std::string& script) override { webview_.run_script(script); }
  void* platform_webview(std::string_view label) override {
    return window_exists(label) ? static_cast<void*>(webview_.controller()) : nullptr;
  }
  void quit(int code) override;
  void end_for_system(const desktop::SystemEnd& why, std::function<void()> released) override {
    ending_.request(why, std::move(released));
  }
  [[noreturn]] void restart_now() override;

  // The system ends the program from the console's handler thread.
  void end_from_console(const desktop::SystemEnd& why);

  // --- RestartPorts ---
  void stop_taking_launches() override {
    if (guard_) guard_->stop_taking();
  }
  bool close_web_view() override;
  bool await_browser_exit(std::chrono::milliseconds limit) override;
  void clean_up() override;
  Status start_new_process() override;

 private:
  static LRESULT CALLBACK task_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  Status init_facilities();
  void register_facilities();
  void on_page_message(const std::string& origin, const std::string& json);
  void on_web_view_ready(Status status);
  void on_page_ended(WebView::PageEnd end);
  // No page can speak for the program any more: it ends at once with `status`, a later launch
  // not handed to it but left to start once it has gone.
  [[noreturn]] void end_without_page(int status);
  void serve_later_launches();
  void on_session_end(bool ending, LPARAM flags);
  void run_messages_until_ended();
  [[noreturn]] void fail_without_runtime(const std::string& why);
  std::optional<std::filesystem::path> data_dir() const;

  const Builder& builder_;
  const config::AppConfig config_;
  HWND task_window_ = nullptr;
  MainThread main_;
  std::vector<std::string> args_;
  std::filesystem::path exe_;
  int exit_code_ = 0;
  bool setup_done_ = false;
  std::atomic<bool> window_open_{false};  // the `main` window, as other threads may ask

  std::shared_ptr<ShellHandle> handle_;
  std::unique_ptr<SingleInstance> guard_;
  SecondInstanceHandler on_second_instance_;
  Tray tray_;
  MainWindow window_;
  WebView webview_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<RunKeyAutostart> autostart_;
  std::unique_ptr<HttpFacility> http_;
  std::unique_ptr<UpdaterFacility> updater_facility_;
  HANDLE old_browser_ = nullptr;  // the web view's browser process, while a restart waits for it
  ProgramEnding ending_;
  PageRevival revival_;
};

// The one application, for the console's control handler.
std::atomic<WinShellApp*> console_app{nullptr};

// A console's end (where the program has one): the handler runs on a thread of its own, and the
// process ends once it returns, so it waits there for the way out on the main thread.
BOOL WINAPI on_console_control(DWORD type) {
  desktop::SystemEnd why{desktop::SystemEndKind::Shutdown};
  switch (type) {
    case CTRL_SHUTDOWN_EVENT: break;
    // The console's window closes: the program's session there is over.
    case CTRL_LOGOFF_EVENT:
    case CTRL_CLOSE_EVENT: why.kind = desktop::SystemEndKind::SessionEnd; break;
    default: return FALSE;
  }
  if (WinShellApp* app = console_app.load()) app->end_from_console(why);
  return TRUE;
}

LRESULT CALLBACK WinShellApp::task_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunTask) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  auto* self = reinterpret_cast<WinShellApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == Tray::taskbar_created_message()) self->tray_.on_taskbar_created();
  return DefWindowProcW(hwnd, msg, wp, lp);
}

std::optional<std::filesystem::path> WinShellApp::data_dir() const {
  auto base = local_app_data();
  if (!base) return std::nullopt;
  return *base / to_wide(config_.identity.identifier);
}

Status WinShellApp::build() {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return err("COM could not be initialised");
  handle_ = std::make_shared<ShellHandle>(main_, *this, data_dir());
  // The single-instance guard first: a second launch that hands over ends before it has made
  // any window or icon of its own.
  auto ready = init_facilities();
  if (!ready) return ready;
  WNDCLASSEXW wc{sizeof wc};
  wc.lpfnWndProc = &WinShellApp::task_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kTaskClass;
  RegisterClassExW(&wc);
  // A hidden top-level window rather than a message-only one: it also hears the taskbar's
  // broadcast when Explorer starts again.
  task_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTaskClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 wc.hInstance, nullptr);
  if (!task_window_) return err("cannot create the shell's message window: " + last_os_error());
  SetWindowLongPtrW(task_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (auto tray = tray_.add(task_window_, app_icon(GetSystemMetrics(SM_CXSMICON)), config_.tray.tooltip); !tray)
    qv::log::warn(kTarget, "[tray] {}; carrying on without a tray", tray.error());
  return {};
}

Status WinShellApp::init_facilities() {
  for (const auto& f : builder_.facilities()) {
    switch (f.kind) {
      case FacilityKind::SingleInstance: {
        guard_ = std::make_unique<SingleInstance>(config_.identity.identifier);
        auto outcome = guard_->acquire({args_, current_dir()});
        if (outcome != SingleInstance::Outcome::First) {
          // Another instance holds the guard: this launch ends with 0 whether or not the record
          // got through, and says so when it did not.
          if (outcome == SingleInstance::Outcome::Unreached)
            std::fputs(handover_failed_line(guard_->handover_error()).c_str(), stderr);
          guard_.reset();
          end_process(0);
        }
        on_second_instance_ = f.on_second_instance;
        break;
      }
      case FacilityKind::Updater:
        updater_facility_ = make_updater_facility(config_, main_, handle_);
        break;
      case FacilityKind::HttpClient:
        http_ = std::make_unique<HttpFacility>(config_, [this](HttpEvents& events) {
          return std::make_unique<WinHttpTransport>([this](std::function<void()> fn) { main_.post(std::move(fn)); },
                                                    events);
        });
        break;
      case FacilityKind::Opener:
        break;
      case FacilityKind::Autostart:
        autostart_ = std::make_unique<RunKeyAutostart>(config_.identity.product_name, from_wide(exe_.wstring()),
                                                       f.launch_args);
        break;
    }
  }
  return {};
}

void WinShellApp::register_facilities() {
  router_ = std::make_unique<Router>(config_, [this](desktop::Invocation inv) {
    const auto& handler = builder_.command_handler();
    return handler ? handler(handle_, std::move(inv)) : false;
  });
  PageFacilities ports;
  ports.window = &window_;
  ports.autostart = autostart_.get();
  if (builder_.has(FacilityKind::Opener)) {
    // One argument to the system's open operation, never a command line.
    ports.open_url = [](const std::string& url) -> Status {
      auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      if (rc <= 32) return err("the system could not open " + url + " (error " + std::to_string(rc) + ")");
      return {};
    };
  }
  ports.http = http_.get();
  ports.updater = updater_facility_.get();
  ports.ending = &ending_;
  register_page_facilities(*router_, config_, ports);
}

void WinShellApp::on_page_message(const std::string& origin, const std::string& json) {
  router_->route_webview2_message(origin, json, [this](std::uint64_t id) -> Reply {
    return [this, id](Result<OrderedJson> result) {
      main_.post([this, text = webview2_reply_json(id, result)] { webview_.post_json(text); });
    };
  });
}

void WinShellApp::fail_without_runtime(const std::string& why) {
  clean_up();
  if (window_.hwnd()) ShowWindow(window_.hwnd(), SW_HIDE);
  std::string line = "qorva-desktop: the WebView2 Runtime is needed to run " + config_.identity.product_name + ": " + why;
  std::fprintf(stderr, "%s\n", line.c_str());
  qv::log::error(kTarget, "{}", line);
  std::string text = config_.identity.product_name + " cannot start: the WebView2 Runtime is not installed or cannot be used (" +
                     why + ").\n\nInstall the WebView2 Runtime and start " + config_.identity.product_name + " again.";
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(config_.identity.product_name).c_str(), MB_OK | MB_ICONERROR);
  end_process(1);
}

void WinShellApp::on_web_view_ready(Status status) {
  if (setup_done_) {
    // A web view built again in place of one whose browser process exited.
    if (!status) {
      qv::log::error("app_lib", "qorva-desktop: ending: the page could not be loaded again ({})", status.error());
      end_without_page(1);
    }
    handle_->webview_replaced(config_.window.label);
    return;
  }
  if (!status) fail_without_runtime(status.error());
  setup_done_ = true;
  if (const auto& setup = builder_.setup_handler()) {
    if (auto ok = setup(handle_); !ok) {
      std::fprintf(stderr, "error while running the setup callback: %s\n", ok.error().c_str());
      clean_up();
      end_process(1);
    }
  }
  serve_later_launches();
}

void WinShellApp::on_page_ended(WebView::PageEnd end) {
  // A renderer that exited leaves the web view, which loads the page again; a browser process
  // that exited has closed it, and only a new one brings the page back.
  if (end == WebView::PageEnd::RendererExited)
    revival_.page_ended("its renderer exited", [this] { webview_.load_again(); });
  else
    revival_.page_ended("the browser process exited", [this] { webview_.build_again(); });
}

void WinShellApp::end_without_page(int status) {
  stop_taking_launches();
  clean_up();
  end_process(status);
}

void WinShellApp::serve_later_launches() {
  // Later launches reach the guard's own thread at any time; they are carried out from here on,
  // once the window exists and setup has run (those that came earlier too, first), each on the
  // main thread when it is free.
  if (!guard_) return;
  guard_->serve([this](Handover h) {
    main_.post([this, h = std::move(h)]() mutable {
      if (on_second_instance_) on_second_instance_(handle_, std::move(h.args), std::move(h.cwd));
    });
  });
}

void WinShellApp::end_from_console(const desktop::SystemEnd& why) {
  HANDLE over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!over) return;
  // The event outlives this wait when the limit passes first: the main thread still sets it.
  auto shared = std::shared_ptr<void>(over, CloseHandle);
  main_.post([this, why, shared] { ending_.request(why, [shared] { SetEvent(shared.get()); }); });
  // A little past the limit: the main thread may be busy when the request arrives.
  WaitForSingleObject(over, static_cast<DWORD>(kProgramEndingLimit.count()) + 1000);
}

// WM_ENDSESSION: once it returns the session's end goes on and the process is ended, so the way
// out runs in here, with the messages pumped meanwhile (the page's answer comes as one). Then
// the block goes and the program ends.
void WinShellApp::on_session_end(bool ending, LPARAM flags) {
  if (ending) {
    ending_.request({(flags & ENDSESSION_LOGOFF) ? desktop::SystemEndKind::SessionEnd : desktop::SystemEndKind::Shutdown});
    run_messages_until_ended();
  }
  ShutdownBlockReasonDestroy(window_.hwnd());
  if (!ending) return;  // another program refused the end: the session goes on
  clean_up();
  end_process(exit_code_);
}

void WinShellApp::run_messages_until_ended() {
  MSG msg;
  while (!ending_.over()) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop this one runs inside
      return;
    }
    if (got < 0) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void WinShellApp::run() {
  console_app = this;
  SetConsoleCtrlHandler(on_console_control, TRUE);
  MainWindow::Events events;
  events.session_may_end = [this] { ShutdownBlockReasonCreate(window_.hwnd(), kShutdownBlockReason); };
  events.session_end = [this](bool ending, LPARAM flags) { on_session_end(ending, flags); };
  events.close_requested = [this] { (void)handle_->try_emit("shell://close-requested", OrderedJson(nullptr)); };
  events.destroyed = [this] {
    window_open_ = false;
    quit(0);
  };
  events.resized = [this](RECT client) { webview_.resize(client); };
  events.moved = [this] { webview_.notify_moved(); };
  if (auto ok = window_.create(config_.window, app_icon(GetSystemMetrics(SM_CXICON)),
                               app_icon(GetSystemMetrics(SM_CXSMICON)), std::move(events));
      !ok) {
    std::fprintf(stderr, "error while creating the window: %s\n", ok.error().c_str());
    clean_up();
    end_process(1);
  }
  window_open_ = true;
  register_facilities();

  std::vector<std::string> scripts{webview2_bridge_script()};
  for (const auto& f : builder_.facilities())
    if (f.kind == FacilityKind::Opener && f.intercept_links) scripts.push_back(link_interception_script());
  std::vector<std::string> hashes;
  for (const auto& s : scripts) hashes.push_back(script_hash(s));

  WebView::Setup setup;
  setup.config = &config_;
  setup.loader = exe_.parent_path() / L"WebView2Loader.dll";
  // The web view's own data lives with the user's, never beside the executable (which a
  // standard user cannot write).
  auto data = data_dir();
  if (!data) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH) data = std::filesystem::path(std::wstring(temp, n)) / to_wide(config_.identity.identifier);
  }
  if (data) setup.user_data = *data / L"WebView2";
  setup.scripts = std::move(scripts);
  setup.csp = config::csp_header(config_, hashes);
  setup.message = [this](std::string origin, std::string json) { on_page_message(origin, json); };
  setup.navigation_started = [this] {
    if (http_) http_->sessions().cancel_all();  // a new page starts with no exchanges of the old one
    revival_.page_loaded();
  };
  setup.page_ended = [this](WebView::PageEnd end) { on_page_ended(end); };
  setup.ready = [this](Status s) { on_web_view_ready(std::move(s)); };
  if (auto ok = webview_.start(window_.hwnd(), std::move(setup)); !ok) fail_without_runtime(ok.error());

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  main_.stop();
  clean_up();
  end_process(exit_code_);
}

void WinShellApp::clean_up() {
  main_.stop();
  tray_.remove();
  if (guard_) guard_->release();
}

void WinShellApp::quit(int code) {
  exit_code_ = code;
  stop_taking_launches();  // the loop ends: a later launch waits for the guard to come free
  main_.stop();
  PostQuitMessage(code);
}

bool WinShellApp::close_web_view() {
  old_browser_ = webview_.close_taking_browser();
  return old_browser_ != nullptr;
}

bool WinShellApp::await_browser_exit(std::chrono::milliseconds limit) {
  bool exited = WaitForSingleObject(old_browser_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(old_browser_);
  old_browser_ = nullptr;
  return exited;
}

Status WinShellApp::start_new_process() {
  if (exe_.empty()) return err("no executable path");
  std::wstring command = GetCommandLineW();
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return err(last_os_error());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void WinShellApp::restart_now() {
  // The new process opens the web view's data folder at once: the old web view lets go first.
  restart_in_order(*this);
  end_process(0);
}

}  // namespace

Result<std::unique_ptr<App>> build_platform_app(const Builder& builder, config::AppConfig config) {
  auto app = std::make_unique<WinShellApp>(builder, std::move(config));
  if (auto ok = app->build(); !ok) return err(ok.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace qv::shell
