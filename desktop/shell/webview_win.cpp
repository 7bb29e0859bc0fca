// The web view on Win32: WebView2, its loader taken from the program's own folder at run time.
// The embedded pages are served on the program's own origin (a secure custom scheme with an
// authority, qorva://localhost) through the web view's resource requests, with the content
// security policy; anything else there is 404. The page's messages come in over its message
// channel, answers and events go back as posted messages and executed scripts, and the page
// never opens a second window.
#include <windows.h>

#include <shlwapi.h>

#include <cstring>

#include "assets.h"
#include "qv/log.h"
#include "qv/utf.h"
#include "shell_win.h"
#include "url_scope.h"

namespace qv::shell::win {
namespace {

constexpr std::string_view kTarget = "app_lib::shell";

// The runtime version the SDK was made for (the build reads it from the SDK's options header).
#ifndef QV_WEBVIEW2_TARGET_VERSION
#define QV_WEBVIEW2_TARGET_VERSION L""
#endif

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// COM out-strings must come from CoTaskMemAlloc, because the receiver frees them with
// CoTaskMemFree. The extra character carries the terminating zero; the result is null when memory
// runs out.
LPWSTR co_string(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return out;
}

// The program's own scheme, registered with the environment: secure, with an authority.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring scheme, std::wstring origin)
      : ComObject(IID_ICoreWebView2CustomSchemeRegistration), scheme_(std::move(scheme)), origin_(std::move(origin)) {}
  // The assignment is also the test: a failed allocation leaves a null name and reports
  // E_OUTOFMEMORY.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return (*name = co_string(scheme_)) ? S_OK : E_OUTOFMEMORY; }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* v) override { return *v = TRUE, S_OK; }
  // The setters of this class accept a value and drop it; what the getters report is fixed by the
  // constructor.
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  // Only the program's own pages may reach the scheme.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    // The array and the string in it are separate allocations, and both pass to the caller.
    if (!*origins) return E_OUTOFMEMORY;
    (*origins)[0] = co_string(origin_);
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* v) override { return *v = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }

 private:
  std::wstring scheme_, origin_;
};

// The environment's options: the SDK's target version and the program's scheme.
class Options final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  // Takes over the caller's reference without an AddRef of its own; the destructor gives it back.
  explicit Options(SchemeRegistration* scheme) : scheme_(scheme) {}
  ~Options() { scheme_->Release(); }
  // Both bases derive from IUnknown, so a plain cast to it would be ambiguous. COM identity wants
  // the same pointer at each query for IUnknown, and the first base supplies it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions))
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4))
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    else
      return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The new count is kept in a local, since refs_ is gone once the object has deleted itself.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return *v = co_string(L""), S_OK; }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return *v = co_string(L""), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return *v = co_string(QV_WEBVIEW2_TARGET_VERSION), S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    if (!*out) return E_OUTOFMEMORY;
    // The array entry carries a reference of its own for the receiver to release; the one this
    // object holds stays for the destructor.
    scheme_->AddRef();
    (*out)[0] = scheme_;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  SchemeRegistration* scheme_;
  // Starts at 1 for the creator, which create_environment releases after the call to the loader.
  std::atomic<ULONG> refs_{1};
};

// Used for found pages and for 404 answers alike, so the security policy applies to both. no-store
// keeps the web view from showing a stored page after the embedded ones have changed.
std::wstring response_headers(std::string_view mime, const std::string& csp) {
  return to_wide("Content-Type: " + std::string(mime) + "\r\nContent-Security-Policy: " + csp +
                 "\r\nCache-Control: no-store");
}

}  // namespace

// Takes ownership: the string is converted and freed, so the caller must not touch it again. Null
// gives an empty string, which lets callers pass an out-parameter that a failed call left unset.
std::string take_co_string(LPWSTR s) {
  if (!s) return {};
  std::string out = from_wide(s);
  CoTaskMemFree(s);
  return out;
}

// A failing HRESULT is negative; the cast prints its bits in the familiar form, as in "HRESULT
// 0x80004005" for E_FAIL.
std::string hresult_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string("HRESULT ") + buf;
}

WebView::~WebView() {
  if (controller_) controller_->Close();
}

// done_ lets ready run once per build, whether with success in on_controller or with an error
// here; later failures of the same build are dropped. build_again clears it.
void WebView::fail(const std::string& why) {
  if (done_) return;
  done_ = true;
  if (setup_.ready) setup_.ready(err(why));
}

// An error is returned only for what fails before the environment is on its way. Success means
// that creation or a retry is pending; the final outcome then comes through setup_.ready, from the
// window's message loop.
Status WebView::start(HWND parent, Setup setup) {
  parent_ = parent;
  setup_ = std::move(setup);
  // The flag makes Windows look for the loader's own dependencies in the loader's folder; it needs
  // an absolute path.
  loader_ = LoadLibraryExW(setup_.loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader_) return err("WebView2Loader.dll could not be loaded from " + setup_.loader.string());
  auto create = reinterpret_cast<CreateEnvironmentFn>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions"));
  auto version = reinterpret_cast<BrowserVersionFn>(GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString"));
  if (!create || !version) return err("WebView2Loader.dll lacks the loader's entry points");
  LPWSTR found = nullptr;
  // The null folder asks for the installed runtime rather than one shipped with the program.
  HRESULT hr = version(nullptr, &found);
  std::string runtime = take_co_string(found);
  if (FAILED(hr) || runtime.empty())
    return err("no WebView2 Runtime was found (" + (FAILED(hr) ? hresult_text(hr) : std::string("none installed")) + ")");
  qv::log::info(kTarget, "[webview] WebView2 Runtime {}", runtime);

  // Kept for later tries, which start from the timer and reuse the entry point without looking it
  // up again.
  create_env_ = reinterpret_cast<FARPROC>(create);
  hr = create_environment();
  // fail_now is false because start reports the failure by its return value; calling ready as well
  // would report it twice. If a retry could be scheduled, start returns success.
  if (FAILED(hr) && !retry_or_fail(hr, "the WebView2 environment could not be created (" + hresult_text(hr) + ")", false))
    return err("the WebView2 environment could not be created (" + hresult_text(hr) + ")");
  return {};
}

// Begins one asynchronous try. The returned code covers only the request itself; the environment
// or its failure arrives later in the handler.
HRESULT WebView::create_environment() {
  const auto& config = *setup_.config;
  // Ownership runs in a chain: the new scheme's reference belongs to the options, and releasing
  // the options at the end lets go of both.
  auto* options = new Options(new SchemeRegistration(to_wide(config.app_scheme), to_wide(config.app_origin())));
  std::wstring user_data = setup_.user_data ? setup_.user_data->wstring() : std::wstring();
  auto* done = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(result) || !env) {
          // A late failure gets the same retry as an immediate one. The handler still returns
          // S_OK, since the failure has been dealt with here.
          retry_or_fail(result, "the WebView2 environment could not be created (" + hresult_text(result) + ")");
          return S_OK;
        }
        on_environment(env);
        return S_OK;
      });
  auto create = reinterpret_cast<CreateEnvironmentFn>(create_env_);
  HRESULT hr = create(nullptr, user_data.empty() ? nullptr : user_data.c_str(), options, done);
  // WebView2 takes its own references to what it needs beyond the call, so the creator's go at
  // once, also when the call failed.
  done->Release();
  options->Release();
  return hr;
}

// True means a timer is set and another try will follow. False means no try follows; ready has
// then been told only if fail_now was set. The retry policy picks the delay from the error code,
// or none when it gives up.
bool WebView::retry_or_fail(HRESULT hr, const std::string& why, bool fail_now) {
  if (auto delay = retry_.after_failure(static_cast<std::int32_t>(hr))) {
    // The data folder may still be held by the browser process of the copy before this one.
    qv::log::info(kTarget, "[webview] {}; trying again in {} ms", why, delay->count());
    // Drops whatever was already built, so a controller failure starts again from a new
    // environment.
    let_go();
    // The object's address serves as the timer id, which is how the static callback finds it.
    // Setting the same id again replaces the pending timer, so two tries are never queued for one
    // web view. If no timer can be set, the failure is reported instead.
    if (SetTimer(parent_, reinterpret_cast<UINT_PTR>(this), static_cast<UINT>(delay->count()), &WebView::start_timer))
      return true;
  }
  if (fail_now) fail(why);
  return false;
}

void CALLBACK WebView::start_timer(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  // A window timer repeats until it is killed, and would start a second environment while the
  // first is being made. It must go before the new try, which may set the same id again.
  KillTimer(hwnd, id);
  auto* self = reinterpret_cast<WebView*>(id);
  // After a failed try this finds nothing left to drop; after build_again it closes the old web
  // view.
  self->let_go();
  if (HRESULT hr = self->create_environment(); FAILED(hr))
    self->retry_or_fail(hr, "the WebView2 environment could not be created (" + hresult_text(hr) + ")");
}

// Skips what is already gone, so it may be called twice or on a half-built view. Afterwards the
// pointers are null, and resizing, scripts and posted messages do nothing until a new view is
// ready.
void WebView::let_go() {
  view_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
  env_.reset();
}

// The process id comes from the view, so the handle must be opened before let_go. SYNCHRONIZE
// allows only waiting for the exit. The caller owns the handle and must close it; it is null when
// there is no view or the process cannot be opened.
HANDLE WebView::close_taking_browser() {
  HANDLE browser = nullptr;
  UINT32 pid = 0;
  if (view_ && SUCCEEDED(view_->get_BrowserProcessId(&pid)) && pid != 0)
    browser = OpenProcess(SYNCHRONIZE, FALSE, pid);
  let_go();
  return browser;
}

// Keeps the web view with its handlers and scripts and only navigates to the start page again,
// unlike build_again, which makes everything new.
void WebView::load_again() {
  if (view_) view_->Navigate(to_wide(setup_.config->start_url()).c_str());
}

void WebView::build_again() {
  // Asked from the old web view's own ProcessFailed: closing it there would release the handler
  // that is running, so the old one goes, and the new one starts, from the loop. A browser
  // process that still holds the data folder is waited for as at a start.
  retry_ = StartRetry{};
  // Allows ready to be called again, for the outcome of the rebuilt view.
  done_ = false;
  if (!SetTimer(parent_, reinterpret_cast<UINT_PTR>(this), 0, &WebView::start_timer))
    fail("the web view could not be built again: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
}

void WebView::on_environment(ICoreWebView2Environment* env) {
  // Kept beyond the controller's creation, because serve makes its responses from it.
  env_.copy(env);
  auto* done = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(result) || !controller) {
          retry_or_fail(result, "the WebView2 controller could not be created (" + hresult_text(result) + ")");
          return S_OK;
        }
        on_controller(controller);
        return S_OK;
      });
  HRESULT hr = env_->CreateCoreWebView2Controller(parent_, done);
  done->Release();
  // The call can fail at once or later through its handler; both ways lead to the same retry.
  if (FAILED(hr)) retry_or_fail(hr, "the WebView2 controller could not be created (" + hresult_text(hr) + ")");
}

// Everything the page depends on (settings, scripts, the resource filter, the handlers) is
// registered before Navigate at the end. In the other order the first page could load without its
// scripts, or ask for resources that nobody serves.
void WebView::on_controller(ICoreWebView2Controller* controller) {
  controller_.copy(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
    // Final: unlike a failed creation, this is not tried again.
    fail("the WebView2 controller has no web view");
    return;
  }
  const auto& config = *setup_.config;
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
#ifdef NDEBUG
    // Developer tools are open in debug builds only.
    settings->put_AreDevToolsEnabled(FALSE);
#else
    settings->put_AreDevToolsEnabled(TRUE);
#endif
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
  }
  for (const auto& script : setup_.scripts)
    view_->AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), nullptr);

  std::wstring filter = to_wide(config.app_origin() + "/*");
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // Overwritten by each registration below; no handler is removed singly, so they stay as long as
  // the view.
  EventRegistrationToken token;
  auto* resources = make_callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        serve(args);
        return S_OK;
      });
  view_->add_WebResourceRequested(resources, &token);
  // The view holds its own reference from here on; the same release follows each registration
  // below.
  resources->Release();

  auto* messages = make_callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        LPWSTR source = nullptr, json = nullptr;
        if (FAILED(args->get_Source(&source))) return S_OK;
        // The sender's address is cut down to its origin and handed on with the message, so the
        // receiver can tell which page is speaking. The source string is already freed here, so
        // the return below leaks nothing.
        std::string origin = config::uri_origin(take_co_string(source));
        if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
        if (setup_.message) setup_.message(std::move(origin), take_co_string(json));
        return S_OK;
      });
  view_->add_WebMessageReceived(messages, &token);
  messages->Release();

  // The page never opens a window of its own; its links to elsewhere go to the opener.
  auto* windows = make_callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        // Marking the request handled without supplying a window is what stops the new one from
        // opening.
        args->put_Handled(TRUE);
        return S_OK;
      });
  view_->add_NewWindowRequested(windows, &token);
  windows->Release();

  auto* navigations = make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) -> HRESULT {
        // Only reports that a page load begins; the navigation itself is not cancelled.
        if (setup_.navigation_started) setup_.navigation_started();
        return S_OK;
      });
  view_->add_NavigationStarting(navigations, &token);
  navigations->Release();

  // The page's renderer or the browser process has exited (killed with the program, crashed).
  // An unresponsive renderer may still come back, and a frame's own process is not the page's.
  auto* failures = make_callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                 ICoreWebView2ProcessFailedEventArgs*>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        if (FAILED(args->get_ProcessFailedKind(&kind)) || !setup_.page_ended) return S_OK;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) setup_.page_ended(PageEnd::RendererExited);
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) setup_.page_ended(PageEnd::BrowserExited);
        return S_OK;
      });
  view_->add_ProcessFailed(failures, &token);
  failures->Release();

  RECT client;
  GetClientRect(parent_, &client);
  // The controller gets its size from the parent as it is now, which also covers any resize that
  // came while no controller existed.
  controller_->put_Bounds(client);
  controller_->put_IsVisible(TRUE);
  view_->Navigate(to_wide(config.start_url()).c_str());
  // Set before ready runs, so that a failure reported from inside that callback is not announced
  // as a second outcome.
  done_ = true;
  if (setup_.ready) setup_.ready({});
}

// Answers one request for the program's own origin from the embedded assets. If the request cannot
// be read or no response can be made, it returns without setting one.
void WebView::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri_text = nullptr;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri_text))) return;
  std::string uri = take_co_string(uri_text);
  const auto& config = *setup_.config;
  std::string prefix = config.app_origin() + "/";
  const Asset* asset = uri.rfind(prefix, 0) == 0 ? find_asset(uri.substr(prefix.size() - 1)) : nullptr;
  // An unknown address and an asset that cannot be decompressed both end as an error here, and so
  // as a 404 whose body says why.
  Result<std::string> bytes = asset ? decompress(*asset) : Result<std::string>(err("not found"));
  int status = 200;
  std::wstring reason = L"OK", headers;
  if (bytes) {
    headers = response_headers(mime_type_for(asset->key), setup_.csp);
  } else {
    status = 404;
    reason = L"Not Found";
    // The error text is read before the assignment replaces it; from here bytes holds a value in
    // both branches, and the stream below needs no distinction.
    bytes = uri + ": " + bytes.error();
    headers = response_headers("text/plain; charset=utf-8", setup_.csp);
  }
  ComPtr<IStream> stream;
  // SHCreateMemStream copies the data, so the stream may outlive bytes. attach takes over the
  // reference it returns.
  stream.attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes->data()), static_cast<UINT>(bytes->size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!stream || FAILED(env_->CreateWebResourceResponse(stream.get(), status, reason.c_str(), headers.c_str(),
                                                         response.put())))
    return;
  args->put_Response(response.get());
}

// Without a controller the size is dropped; on_controller reads the parent's size when one
// arrives.
void WebView::resize(RECT bounds) {
  if (controller_) controller_->put_Bounds(bounds);
}

// The web view does not notice by itself that its parent window moved; without this call its
// popups, such as drop-down lists, could open at the old place.
void WebView::notify_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

// Does not wait for the script and asks for no result. Without a view the script is dropped, not
// queued.
void WebView::run_script(const std::string& script) {
  if (view_) view_->ExecuteScript(to_wide(script).c_str(), nullptr);
}

// The text must be valid JSON, which the page receives already parsed. As with scripts, nothing is
// kept for a view that does not exist yet.
void WebView::post_json(const std::string& json) {
  if (view_) view_->PostWebMessageAsJson(to_wide(json).c_str());
}

}  // namespace qv::shell::win
