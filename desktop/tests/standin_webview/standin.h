// The stand-in web engine: a test fixture built as WebView2Loader.dll, so that the real
// qorva-desktop.exe runs under Wine, where no WebView2 Runtime does. It implements the SDK's own
// interfaces (from the restored WebView2.h) as far as the shell uses them, raises their completions
// and events on the UI thread, and lets a test play the page through a loopback control port
// (standin_control.cpp). Never shipped: it is built into <build>/standin/ only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "standin_com.h"

namespace standin {

using nlohmann::json;

// Runs tasks on one thread from its message loop (through a message-only window made on it), so
// completions and events arrive on the UI thread the way the real engine raises them: later, from
// the loop, never inside the call that asked for them.
class UiThread {
 public:
  static UiThread* current();  // the calling thread's, made on first use
  DWORD id() const { return id_; }
  void post(std::function<void()> task);
  void run_pending();

 private:
  explicit UiThread(HWND window);
  HWND window_;
  DWORD id_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

// Calls made on a thread other than the one the object belongs to fail as they do in the real
// engine (RPC_E_WRONG_THREAD), and are listed in the control port's "state".
HRESULT wrong_thread(const char* iface, const char* method);
#define STANDIN_UI_ONLY(iface)                                                    \
  do {                                                                            \
    if (GetCurrentThreadId() != ui_thread_) return wrong_thread(iface, __func__); \
  } while (0)

// The handlers added to one event, by registration token.
template <class H>
class Handlers {
 public:
  HRESULT add(H* handler, EventRegistrationToken* token);
  HRESULT remove(EventRegistrationToken token);
  size_t size() const { return list_.size(); }
  // Invokes each handler registered when the event is raised, in the order they were added.
  template <class... A>
  void raise(A... args) {
    auto copy = list_;
    for (auto& entry : copy) entry.second->Invoke(args...);
  }

 private:
  std::vector<std::pair<INT64, ComPtr<H>>> list_;
};
INT64 next_token();
template <class H>
HRESULT Handlers<H>::add(H* handler, EventRegistrationToken* token) {
  if (!handler || !token) return E_POINTER;
  token->value = next_token();
  list_.emplace_back(token->value, ComPtr<H>(handler));
  return S_OK;
}
template <class H>
HRESULT Handlers<H>::remove(EventRegistrationToken token) {
  std::erase_if(list_, [&](const auto& e) { return e.first == token.value; });
  return S_OK;
}

// ---- the response the page gets, the request and the events' arguments (standin_events.cpp)

// Header lines of a request or a response; names compare without regard to case.
using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;
HeaderList parse_header_lines(std::wstring_view text);  // "Name: value\r\n..." lines

// The environment's CreateWebResourceResponse: keeps the stream, status, reason and headers.
ComPtr<ICoreWebView2WebResourceResponse> make_response(IStream* content, int status, std::wstring reason,
                                                       std::wstring_view headers);

class WebView;
// The events a test raises through the control port, raised on the web view's handlers in the
// order they were added; each gives what the handlers left in the event's arguments.
using Reply = std::function<void(json)>;
// WebResourceRequested; answers once every handler ran and a deferral taken was completed:
// {handled: whether a response was put, and then its status, reason, headers [[name, value]...]
// and bodyBase64, the whole stream read until it ends}.
void raise_resource_request(WebView* webview, std::wstring uri, std::wstring method, HeaderList headers,
                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, Reply reply);
void raise_web_message(WebView* webview, std::wstring source, std::wstring json_text);
json raise_permission(WebView* webview, std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind,
                      bool user_initiated);                                      // {state, deferral}
json raise_new_window(WebView* webview, std::wstring uri, bool user_initiated);  // {handled, newWindow}
// NavigationStarting; whether a handler cancelled it.
bool raise_navigation_starting(WebView* webview, std::wstring uri, bool user_initiated, bool redirected,
                               UINT64 navigation_id);
void raise_navigation_completed(WebView* webview, bool success, UINT64 navigation_id);
// The page's processes end as that kind says (the renderer: the page is gone until the program
// loads one again; the browser process: the web view is closed for good), then ProcessFailed of
// that kind is raised.
void raise_process_failed(WebView* webview, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// ---- the settings, the web view and its controller (standin_webview.cpp)

class Settings;
json settings_put(Settings* settings);  // name: value of every put_ call

class WebView : public Com<ICoreWebView2, IID_ICoreWebView2> {
 public:
  explicit WebView(DWORD ui_thread);

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                        EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json_text) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* h,
                                                     EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override;
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }

  // What the page and its engine did, for the control port (all on the UI thread).
  struct Filter {
    std::wstring uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };
  std::vector<std::wstring> navigated, scripts, executed, posted, cancelled_navigations;
  std::wstring source;
  std::vector<Filter> filters;
  int reloads = 0, stops = 0;
  // Pages loaded (a navigation of the program's that went ahead starts a new one), whether the
  // last is still there (its renderer has not exited), and whether the browser process exited,
  // which closed the web view: every call the program makes of it fails from then on.
  int pages = 0;
  bool page_alive = false, browser_exited = false;
  ComPtr<Settings> settings;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;
  Handlers<ICoreWebView2DocumentTitleChangedEventHandler> title_changed;
  UINT64 next_navigation_id = 1;

  // Whether a recorded filter takes a request for uri in that resource context.
  bool filtered(std::wstring_view uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;

 protected:
  ~WebView() override;  // where Settings is complete

 private:
  // Navigation's events from the loop, and a new page when it goes ahead.
  void start_navigation(std::wstring uri);

  DWORD ui_thread_;
  int next_script_id_ = 1;
};

class Controller : public Com<ICoreWebView2Controller, IID_ICoreWebView2Controller> {
 public:
  Controller(HWND parent, DWORD ui_thread);

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                      EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override;
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override;

  WebView* webview() { return webview_.Get(); }
  HWND parent() const { return parent_; }
  DWORD ui_thread() const { return ui_thread_; }

  // What the shell did with it, for the control port.
  RECT bounds{};
  BOOL visible = TRUE;
  bool closed = false;
  int position_notices = 0;
  std::vector<int> focus_reasons;

 private:
  HWND parent_;
  DWORD ui_thread_;
  ComPtr<WebView> webview_;
};

// ---- the environment and what it was created with (standin_environment.cpp)

struct Scheme {
  std::wstring name;
  bool treat_as_secure = false, has_authority = false;
  std::vector<std::wstring> allowed_origins;
};

// What the process's engine is: the environment's creation and the last controller made. The
// threads and the wrong-thread calls are shared with the control port under the lock; the rest
// is set and read on the UI thread only.
struct Engine {
  std::mutex mutex;
  UiThread* env_thread = nullptr;
  UiThread* controller_thread = nullptr;
  std::vector<std::string> wrong_thread_calls;

  bool environment_created = false;
  int environments = 0, controllers = 0;  // made, in this process
  std::wstring browser_folder, user_data_folder, browser_arguments, language;
  std::vector<Scheme> schemes;
  Controller* controller = nullptr;  // held for the life of the process

  UiThread* ui();  // where control commands run: the controller's thread, else the environment's
};
Engine& engine();

// ---- what the page does by itself (standin_page.cpp)

// A script the program runs in the page: an emitted event is recorded (QV_STANDIN_RECORD) and,
// when asked for (QV_STANDIN_ENDING=answer), system://program-ending is answered.
void page_runs_script(WebView* webview, const std::wstring& script);
// A message the program posts to the page (an answer of a call): recorded.
void page_receives_message(const std::wstring& json_text);

// ---- the control port (standin_control.cpp)

// Starts the loopback control server on QV_STANDIN_PORT, once per process (nothing when unset).
void start_control_server();
// Runs one control command on the UI thread; reply is called once with its answer, possibly later.
void run_command(const json& command, std::function<void(json)> reply);

}  // namespace standin
