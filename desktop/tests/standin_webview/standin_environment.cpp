// The loader's exports, the environment they create, and what the other pieces share: the UI
// thread's task queue and the record of the engine.
#include <algorithm>
#include <cwchar>

#include "standin.h"

namespace standin {

// ---- the UI thread's queue

namespace {

// The message carries no data. It only tells the queue window that tasks may be waiting, and the
// tasks themselves lie in UiThread::tasks_. A value in the WM_APP range cannot collide with the
// system's own messages.
constexpr UINT kRunPending = WM_APP + 0x51;
constexpr wchar_t kQueueClass[] = L"QvStandinWebViewQueue";

// The address of this very function identifies the module the code is linked into, so the window
// class belongs to that module and not to the host executable. The reference count stays
// unchanged, so nothing has to be freed.
HINSTANCE this_module() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&this_module), &module);
  return module;
}

LRESULT CALLBACK queue_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunPending) {
    // The pointer is null until the UiThread constructor has stored it, which happens after
    // CreateWindowExW has returned.
    if (auto* queue = reinterpret_cast<UiThread*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
      queue->run_pending();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Must run on the thread that created the window: id_ is taken from the calling thread, and the
// window's messages are dispatched there too.
UiThread::UiThread(HWND window) : window_(window), id_(GetCurrentThreadId()) {
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// Returns the calling thread's queue, made on its first call. The thread has to run a message
// loop, otherwise tasks posted to its queue stay there unrun.
UiThread* UiThread::current() {
  // Per thread, for the life of the process (never destroyed: tasks may be posted until it ends).
  static std::mutex mutex;
  static auto* queues = new std::map<DWORD, UiThread*>;
  std::lock_guard lock(mutex);
  // A thread seen for the first time gets a null entry here. The reference lets the new queue be
  // stored in that same entry.
  auto& queue = (*queues)[GetCurrentThreadId()];
  if (!queue) {
    static bool registered = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = queue_proc;
      wc.hInstance = this_module();
      wc.lpszClassName = kQueueClass;
      return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
    // A message-only window: it is never shown and gets no broadcasts, but its posted messages are
    // dispatched by any ordinary message loop of this thread.
    HWND window =
        CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, this_module(), nullptr);
    queue = new UiThread(window);
  }
  return queue;
}

// May be called from any thread. The task is queued before the message is posted, so the message
// that announces it cannot arrive to a list still lacking it. Two posts before the loop turns give
// two messages: the first runs both tasks in order, the second finds an empty list.
void UiThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  PostMessageW(window_, kRunPending, 0, 0);
}

void UiThread::run_pending() {
  std::vector<std::function<void()>> tasks;
  {
    // The list is taken out under the lock and run without it, because a task may itself call
    // post, which takes the same lock. Tasks added meanwhile wait for their own message.
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

// ---- the record of the engine

Engine& engine() {
  static auto* e = new Engine;  // never destroyed: the control threads may use it until the end
  return *e;
}

// The thread that commands are sent to: the controller's once there is one, before that the
// environment's, and null before the first environment, which the control port answers with an
// error. Connection threads call this, hence the lock.
UiThread* Engine::ui() {
  std::lock_guard lock(mutex);
  return controller_thread ? controller_thread : env_thread;
}

// The first token is 1, so 0 is free to mean that nothing was registered.
INT64 next_token() {
  static std::atomic<INT64> token{0};
  return ++token;
}

// Notes the call under "Interface::Method" for the state command and returns the error code for
// the caller to pass on.
HRESULT wrong_thread(const char* iface, const char* method) {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  e.wrong_thread_calls.push_back(std::string(iface) + "::" + method);
  return RPC_E_WRONG_THREAD;
}

// ---- the environment

namespace {

// QV_STANDIN_FAIL: "runtime" (no runtime found), "environment" or "controller" (that creation
// completes with E_FAIL), "held" (the first two controllers fail as while the browser process of
// the copy before still holds the data folder: "in use", then an invalid state).
bool failing(const wchar_t* what) { return env_var(L"QV_STANDIN_FAIL") == what; }

constexpr wchar_t kVersion[] = L"131.0.2903.40 stand-in";

// The record is cleared first, so that a second environment made with fewer options, or none, does
// not show those of the first.
void read_options(ICoreWebView2EnvironmentOptions* options, Engine& e) {
  e.browser_arguments.clear();
  e.language.clear();
  e.schemes.clear();
  if (!options) return;
  LPWSTR text = nullptr;
  if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) e.browser_arguments = text_of(text);
  CoTaskMemFree(text);
  // Reset because the pointer was just freed: if get_Language fails without writing it, the
  // CoTaskMemFree below must see null and not the old address.
  text = nullptr;
  if (SUCCEEDED(options->get_Language(&text))) e.language = text_of(text);
  CoTaskMemFree(text);

  // Custom schemes are read through this later interface. An options object without it simply
  // leaves the scheme list empty.
  ComPtr<ICoreWebView2EnvironmentOptions4> options4;
  if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                     reinterpret_cast<void**>(options4.GetAddressOf()))))
    return;
  UINT32 count = 0;
  // The caller owns what comes back: each registration is released in the loop, and the array
  // itself is freed after it.
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  if (FAILED(options4->GetCustomSchemeRegistrations(&count, &registrations))) return;
  for (UINT32 i = 0; i < count; ++i) {
    auto* r = registrations[i];
    if (!r) continue;
    Scheme scheme;
    LPWSTR name = nullptr;
    if (SUCCEEDED(r->get_SchemeName(&name))) scheme.name = text_of(name);
    CoTaskMemFree(name);
    BOOL flag = FALSE;
    if (SUCCEEDED(r->get_TreatAsSecure(&flag))) scheme.treat_as_secure = flag;
    flag = FALSE;
    if (SUCCEEDED(r->get_HasAuthorityComponent(&flag))) scheme.has_authority = flag;
    UINT32 n = 0;
    LPWSTR* origins = nullptr;
    if (SUCCEEDED(r->GetAllowedOrigins(&n, &origins)) && origins) {
      for (UINT32 k = 0; k < n; ++k) {
        scheme.allowed_origins.push_back(text_of(origins[k]));
        CoTaskMemFree(origins[k]);
      }
      CoTaskMemFree(origins);
    }
    r->Release();
    e.schemes.push_back(std::move(scheme));
  }
  CoTaskMemFree(registrations);
}

// Keeps no state of its own: what it creates is recorded in engine(), and results reach the
// program through the thread's queue.
class Environment : public Com<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  // Bad arguments fail at once. Other outcomes, failures included, return S_OK and reach the
  // handler from a posted task, so the handler is not invoked inside this call. The captured
  // ComPtr keeps the handler alive until then.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    UiThread* ui = UiThread::current();
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    if (failing(L"controller")) {
      ui->post([done] { done->Invoke(E_FAIL, nullptr); });
      return S_OK;
    }
    // Counts across the whole process: the first call completes with ERROR_BUSY, the second with
    // ERROR_INVALID_STATE, and the third finds held at 2 and makes a controller.
    static int held = 0;
    if (failing(L"held") && held < 2) {
      HRESULT hr = HRESULT_FROM_WIN32(held++ == 0 ? ERROR_BUSY : ERROR_INVALID_STATE);
      ui->post([done, hr] { done->Invoke(hr, nullptr); });
      return S_OK;
    }
    auto controller = make<Controller>(parent, ui->id());
    auto& e = engine();
    controller->AddRef();  // the control port reads it for the life of the process
    e.controller = controller.Get();  // the one the control port plays from now on
    ++e.controllers;
    {
      // Engine::ui() reads this field from connection threads. Once it is set, commands go to this
      // thread.
      std::lock_guard lock(e.mutex);
      e.controller_thread = ui;
    }
    ui->post([done, controller] { done->Invoke(S_OK, controller.Get()); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (!response) return E_POINTER;
    *response = make_response(content, status, text_of(reason), text_of(headers)).Detach();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return out_string(kVersion, version);
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
};

// The numbers of a version string ("131.0.2903.40 beta" -> 131, 0, 2903, 40).
std::vector<long> version_numbers(LPCWSTR text) {
  std::vector<long> out;
  const wchar_t* p = text;
  // Stops at the first part that does not begin with a digit, so "131..5" gives only 131, and null
  // or "beta" gives an empty list.
  while (p && *p >= L'0' && *p <= L'9') {
    wchar_t* end = nullptr;
    out.push_back(std::wcstol(p, &end, 10));
    p = (*end == L'.') ? end + 1 : nullptr;
  }
  return out;
}

}  // namespace
}  // namespace standin

using namespace standin;

// A missing runtime is returned directly, while a failed creation returns S_OK and reports E_FAIL
// through the handler, so a caller has to deal with both ways.
STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  if (!environmentCreatedHandler) return E_POINTER;
  if (failing(L"runtime")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  UiThread* ui = UiThread::current();
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(environmentCreatedHandler);
  if (failing(L"environment")) {
    ui->post([done] { done->Invoke(E_FAIL, nullptr); });
    return S_OK;
  }
  auto& e = engine();
  e.environment_created = true;
  ++e.environments;
  e.browser_folder = text_of(browserExecutableFolder);
  e.user_data_folder = text_of(userDataFolder);
  read_options(environmentOptions, e);
  {
    // Set before the control server starts, so that its first command already finds a thread to
    // run on.
    std::lock_guard lock(e.mutex);
    e.env_thread = ui;
  }
  start_control_server();
  ComPtr<ICoreWebView2Environment> environment = make<Environment>();
  ui->post([done, environment] { done->Invoke(S_OK, environment.Get()); });
  return S_OK;
}

STDAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, environmentCreatedHandler);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
  if (!versionInfo) return E_POINTER;
  *versionInfo = nullptr;
  if (failing(L"runtime")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return out_string(kVersion, versionInfo);
}

STDAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
  if (!version1 || !version2 || !result) return E_INVALIDARG;
  auto a = version_numbers(version1), b = version_numbers(version2);
  if (a.empty() || b.empty()) return E_INVALIDARG;
  a.resize(std::max(a.size(), b.size()));
  b.resize(a.size());
  *result = a < b ? -1 : (a == b ? 0 : 1);
  return S_OK;
}
