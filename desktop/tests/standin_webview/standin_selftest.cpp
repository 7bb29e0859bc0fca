// The stand-in web engine driven as the shell and an end-to-end test drive it together: this
// program makes a window, loads WebView2Loader.dll from its own folder, creates the environment
// (with a custom scheme) and a controller with handlers that answer, and plays the page through
// the control port from another thread, checking each answer. The failure modes of
// QV_STANDIN_FAIL come first. Exit code 0 when every check held.
#include <shlwapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qv/base64.h"
#include "standin_com.h"

using namespace standin;
using nlohmann::json;

namespace {

// Both threads count here: the event handlers run on the main thread while drive checks from its
// own, so the counter is atomic. main reads it for the exit code after joining the driver, when no
// more checks can come from there.
std::atomic<int> failures{0};

// A failed check is counted and printed, and the run goes on. Code after a check must therefore
// not assume that it held: where a null pointer would follow, as after the DLL or the window
// fails, the caller tests again and returns.
void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

// Comparing as JSON ignores the order of an object's keys but not that of an array's elements. The
// message is built even when the values match, so both values must be dumpable: dump throws on a
// string that is not valid UTF-8, which is why raw bodies go through check instead.
void check_eq(const json& got, const json& want, const std::string& what) {
  check(got == want, what + ": got " + got.dump() + ", want " + want.dump());
}

// A COM object that calls a function: the completions and event handlers the shell hands over.
template <class I, const IID& Iid, class Sig>
class Handler;
template <class I, const IID& Iid, class... A>
class Handler<I, Iid, HRESULT(A...)> : public Com<I, Iid> {
 public:
  // The handler owns the function but not what the function captured by reference. Those variables
  // must live until the completion has run or, for an event handler, for as long as the web view
  // may raise the event.
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(A...)> fn_;
};
// Pasting IID_ before the interface's name ties the two together, so an alias cannot pair an
// interface with another's id. For example, ICoreWebView2ExecuteScriptCompletedHandler with
// HRESULT, LPCWSTR becomes Handler over that interface, its IID_ constant and the signature
// HRESULT(HRESULT, LPCWSTR).
#define STANDIN_HANDLER(Name, ...) Handler<Name, IID_##Name, HRESULT(__VA_ARGS__)>
using EnvironmentDone = STANDIN_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                        ICoreWebView2Environment*);
using ControllerDone = STANDIN_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                       ICoreWebView2Controller*);
using ScriptAdded = STANDIN_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                                    LPCWSTR);
using ScriptRun = STANDIN_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);
using OnResource = STANDIN_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs*);
using OnMessage = STANDIN_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebMessageReceivedEventArgs*);
using OnPermission = STANDIN_HANDLER(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                     ICoreWebView2PermissionRequestedEventArgs*);
using OnNewWindow = STANDIN_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*);
using OnNavigationStarting = STANDIN_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                             ICoreWebView2NavigationStartingEventArgs*);
using OnNavigationCompleted = STANDIN_HANDLER(ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                              ICoreWebView2NavigationCompletedEventArgs*);

// ---- the options the shell hands to the environment: one custom scheme

class Scheme : public Com<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration> {
 public:
  // The getters' values return through the control port: drive expects qvapp, both flags true and
  // the two origins in state.schemes, so a change here needs the same change there. The setters
  // answer E_NOTIMPL, as this registration is fixed.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override { return out_string(L"qvapp", out); }
  // Assignment binds tighter than the comma, so this stores TRUE and then returns S_OK. The other
  // one-line BOOL getters use the same form.
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override { return *out = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // The array is allocated with CoTaskMemAlloc and each origin is a separate string in it, because
  // by COM's convention the caller frees both the strings and the array. The order of the origins
  // is part of what drive compares.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** out) override {
    const wchar_t* origins[] = {L"qvapp://app", L"https://app.test"};
    *count = 2;
    *out = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR) * 2));
    for (int i = 0; i < 2; ++i) (*out)[i] = co_string(origins[i]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override { return *out = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

// Two interfaces are implemented on one object, so QueryInterface and the counting are written out
// here. Each base brings its own IUnknown, but the single AddRef and Release override both, so
// references taken through either interface share one count.
class Options : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    // A direct cast to IUnknown would be ambiguous with two bases. Answering with the first
    // interface's pointer also gives callers the same IUnknown address each time, which COM
    // requires for comparing identities.
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions)
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    else if (riid == IID_ICoreWebView2EnvironmentOptions4)
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    else
      return E_NOINTERFACE;
    // COM hands out a pointer from QueryInterface with a reference already added for the caller.
    // The refused case returns before this line, with the null stored at the top and no reference
    // to give back.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on main's stack

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* out) override {
    return out_string(L"--standin-flag", out);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* out) override { return out_string(L"en-GB", out); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* out) override {
    return out_string(L"", out);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* out) override {
    return *out = FALSE, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

  // One registration is returned in an array with room for one pointer. Detach gives up the
  // ComPtr's claim without releasing it, so the new Scheme's reference passes to the caller along
  // with the array; without Detach the object would be released as the statement ends.
  HRESULT STDMETHODCALLTYPE
  GetCustomSchemeRegistrations(UINT32* count, ICoreWebView2CustomSchemeRegistration*** out) override {
    *count = 1;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    (*out)[0] = make<Scheme>().Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32,
                                                         ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  // The count starts at 1 for the owner itself. Reaching zero deletes nothing, as the object has
  // automatic storage, so it must outlive the references the engine takes.
  std::atomic<ULONG> refs_{1};
};

// ---- the loader

using CreateWithOptions =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionString = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using Compare = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);

// A pointer stays null when the DLL did not load or lacks the export. main tests the three before
// the first call and gives up if one is missing.
struct Loader {
  CreateWithOptions create = nullptr;
  VersionString version = nullptr;
  Compare compare = nullptr;
};

Loader load_engine() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path);
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"WebView2Loader.dll";
  HMODULE module = LoadLibraryW(dll.c_str());
  check(module != nullptr, "WebView2Loader.dll loads from the program's folder");
  Loader l;
  if (!module) return l;
  l.create =
      reinterpret_cast<CreateWithOptions>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions"));
  l.version =
      reinterpret_cast<VersionString>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString"));
  l.compare = reinterpret_cast<Compare>(GetProcAddress(module, "CompareBrowserVersions"));
  // CreateCoreWebView2Environment is checked for presence alone; the other three names are also
  // fetched into the struct above and called later.
  for (const char* name : {"CreateCoreWebView2EnvironmentWithOptions", "CreateCoreWebView2Environment",
                           "GetAvailableCoreWebView2BrowserVersionString", "CompareBrowserVersions"})
    check(GetProcAddress(module, name) != nullptr, std::string("export ") + name);
  return l;
}

// The condition is tested before each wait, and GetMessageW blocks, so the change waited for must
// be made by something dispatched in this loop. It also returns at WM_QUIT, where GetMessageW
// gives 0, and on its error value -1; the condition may then still be false.
void pump_until(const std::function<bool()>& done) {
  MSG msg;
  while (!done() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// ---- the failure modes the shell's no-runtime path is tested with

void check_failure_modes(const Loader& l, HWND parent) {
  // The mode is passed through the process environment and must be set before the call it is to
  // affect. With runtime, both calls below fail directly with ERROR_FILE_NOT_FOUND, so there is no
  // completion to pump for.
  SetEnvironmentVariableW(L"QV_STANDIN_FAIL", L"runtime");
  // A non-null start value lets the check tell a result that was set to null from one that was
  // left untouched. The invalid pointer is compared and never followed. env_given below starts at
  // 1 for the same reason.
  LPWSTR version = reinterpret_cast<LPWSTR>(1);
  check(l.version(nullptr, &version) == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && version == nullptr,
        "no runtime: no version string");
  bool called = false;
  auto never = make<EnvironmentDone>([&](HRESULT, ICoreWebView2Environment*) { return called = true, S_OK; });
  check(l.create(nullptr, nullptr, nullptr, never.Get()) == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
        "no runtime: the environment is refused at once");

  // Here the failure arrives in two steps: the call itself returns S_OK, and E_FAIL with a null
  // environment comes to the handler from the message loop. Checking just the returned value would
  // miss it.
  SetEnvironmentVariableW(L"QV_STANDIN_FAIL", L"environment");
  HRESULT env_result = S_OK;
  bool env_done = false;
  ICoreWebView2Environment* env_given = reinterpret_cast<ICoreWebView2Environment*>(1);
  auto env_handler = make<EnvironmentDone>([&](HRESULT hr, ICoreWebView2Environment* env) {
    env_result = hr, env_given = env, env_done = true;
    return S_OK;
  });
  check(l.create(nullptr, nullptr, nullptr, env_handler.Get()) == S_OK,
        "failing environment: the call succeeds");
  // The handler writes to locals through references, so the function has to wait for the
  // completion before it goes on to read them or leaves their scope.
  pump_until([&] { return env_done; });
  check(env_result == E_FAIL && env_given == nullptr,
        "failing environment: completes with E_FAIL and no environment");

  // With this mode the environment is still made; its controller is what fails. The environment is
  // kept in a ComPtr, since the pointer passed to the completion is used again after the handler
  // has returned.
  SetEnvironmentVariableW(L"QV_STANDIN_FAIL", L"controller");
  ComPtr<ICoreWebView2Environment> env;
  auto env_ok = make<EnvironmentDone>([&](HRESULT hr, ICoreWebView2Environment* e) {
    check(hr == S_OK && e, "failing controller: the environment is made");
    env = e;
    return S_OK;
  });
  l.create(nullptr, nullptr, nullptr, env_ok.Get());
  pump_until([&] { return env != nullptr; });
  HRESULT controller_result = S_OK;
  bool controller_done = false;
  auto controller_handler = make<ControllerDone>([&](HRESULT hr, ICoreWebView2Controller* c) {
    controller_result = hr, controller_done = true;
    check(c == nullptr, "failing controller: no controller");
    return S_OK;
  });
  check(env->CreateCoreWebView2Controller(parent, controller_handler.Get()) == S_OK,
        "failing controller: the call succeeds");
  pump_until([&] { return controller_done; });
  check(controller_result == E_FAIL, "failing controller: completes with E_FAIL");
  // Passing null deletes the variable. main makes its working environment and controller in this
  // same process next, and they would fail too if a mode were left set.
  SetEnvironmentVariableW(L"QV_STANDIN_FAIL", nullptr);
}

// ---- the page the handlers serve

constexpr size_t kBigSize = 200000;  // more than one read of the engine's

std::string big_body() {
  std::string body(kBigSize, '\0');
  // i * 7 alone would repeat every 256 bytes, so a lost or doubled block could go unseen. The i /
  // 251 term shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the cut
  // to eight bits. Many of these bytes do not form valid UTF-8.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + i / 251);
  return body;
}

// SHCreateMemStream copies the bytes, so the body may be a temporary. It returns a stream that
// already carries one reference; Attach takes that one over, where a plain assignment would add a
// second and leak the stream.
ComPtr<ICoreWebView2WebResourceResponse> respond(ICoreWebView2Environment* env, const std::string& body,
                                                 int status, LPCWSTR reason, LPCWSTR headers) {
  ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), UINT(body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  env->CreateWebResourceResponse(stream.Get(), status, reason, headers, &response);
  return response;
}

std::string take(LPWSTR text) { return take_utf8(text); }

// Filled on the main thread before the driver starts, then shared with it. The driver reads the
// window, the web view and the flags; the flags are atomic because their completions may run while
// the driver is already at work. The handlers capture this object by reference, so it has to stay
// in place while the loop runs.
struct Page {
  HWND window = nullptr;
  DWORD main_thread = 0;
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  std::atomic<bool> script_added{false}, script_run{false}, navigation_completed{false};
  std::vector<std::string> navigation_starting;  // main thread only
};

// One handler is left on each of six events, and state.handlers in drive expects those counts
// exactly, with zero for processFailed and documentTitleChanged. Adding a handler here means
// changing that list as well.
void add_handlers(Page& page) {
  ICoreWebView2* w = page.webview.Get();
  ICoreWebView2Environment* env = page.env.Get();
  // Each registration overwrites this token, which is fine for handlers that stay for the whole
  // run. The one that is to be removed gets a token of its own.
  EventRegistrationToken token;

  w->add_WebResourceRequested(
      make<OnResource>([env, &page](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        args->get_Request(&request);
        LPWSTR uri_text = nullptr, method_text = nullptr;
        request->get_Uri(&uri_text);
        request->get_Method(&method_text);
        std::string uri = take(uri_text), method = take(method_text);
        check(GetCurrentThreadId() == page.main_thread, "WebResourceRequested on the UI thread");
        if (uri.ends_with("/index.html")) {
          auto response =
              respond(env, "<h1>stand-in</h1>", 200, L"OK", L"Content-Type: text/html\r\nX-One: 1\r\n");
          ComPtr<ICoreWebView2HttpResponseHeaders> headers;
          response->get_Headers(&headers);
          // Appended after the response was made, so it comes third, behind the two headers given
          // as text. The wanted header list in drive has the same order.
          headers->AppendHeader(L"Content-Security-Policy", L"default-src 'self'");
          BOOL has = FALSE;
          headers->Contains(L"x-one", &has);
          LPWSTR value = nullptr;
          headers->GetHeader(L"CONTENT-TYPE", &value);
          check(has && take(value) == "text/html", "response headers are found by any case of their name");
          args->put_Response(response.Get());
        } else if (uri.ends_with("/big.bin")) {
          args->put_Response(
              respond(env, big_body(), 200, L"OK", L"Content-Type: application/octet-stream").Get());
        } else if (uri.ends_with("/echo")) {
          // The body proves that the method and a request header reached the handler: a POST with
          // X-Probe: yes is answered with the text POST yes. The lookup uses x-probe in lower case
          // on purpose.
          ComPtr<ICoreWebView2HttpRequestHeaders> headers;
          request->get_Headers(&headers);
          LPWSTR probe = nullptr;
          headers->GetHeader(L"x-probe", &probe);
          args->put_Response(respond(env, method + " " + take(probe), 200, L"OK", L"").Get());
        } else if (uri.ends_with("/deferred")) {
          // Answered from another thread, later, as a shell that serves asynchronously would.
          ComPtr<ICoreWebView2Deferral> deferral;
          args->GetDeferral(&deferral);
          auto response = respond(env, "late", 202, L"Accepted", L"");
          // These references are copied into the thread because the handler returns long before it
          // answers; without them the arguments could be gone when it wakes. The response is made
          // here, on the UI thread, so the worker just has to hand it over.
          ComPtr<ICoreWebView2WebResourceRequestedEventArgs> held(args);
          std::thread([held, response, deferral] {
            Sleep(50);
            // The response has to be in place before Complete, which tells the engine that the
            // arguments are final. In the other order the request could be answered without it.
            held->put_Response(response.Get());
            deferral->Complete();
          }).detach();
        } else {
          args->put_Response(respond(env, "", 404, L"Not Found", L"").Get());
        }
        return S_OK;
      }).Get(),
      &token);

  w->add_WebMessageReceived(
      make<OnMessage>([](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr, text = nullptr, as_string = nullptr;
        args->get_Source(&source);
        args->get_WebMessageAsJson(&text);
        // This succeeds for a message whose JSON is a string. For "hi" it gives hi without the
        // quotes; for {"a":1} it must give E_INVALIDARG and leave the pointer null.
        HRESULT hr = args->TryGetWebMessageAsString(&as_string);
        json echo = {{"source", take(source)}, {"json", take(text)}, {"string", nullptr}};
        if (SUCCEEDED(hr)) {
          echo["string"] = take(as_string);
          // A string message is answered twice, first with this text and then with the JSON report
          // below; another message gets the report alone. The two messages drive sends thus leave
          // three entries in state.posted, in that order.
          sender->PostWebMessageAsString(wide("echo: " + echo["string"].get<std::string>()).c_str());
        } else {
          check(hr == E_INVALIDARG && as_string == nullptr,
                "a message that is no string is refused as a string");
        }
        sender->PostWebMessageAsJson(wide(echo.dump()).c_str());
        return S_OK;
      }).Get(),
      &token);

  w->add_PermissionRequested(
      make<OnPermission>([](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        COREWEBVIEW2_PERMISSION_KIND kind;
        args->get_PermissionKind(&kind);
        COREWEBVIEW2_PERMISSION_STATE state;
        args->get_State(&state);
        check(state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT,
              "a permission request starts at the default state");
        // The kinds cover three outcomes that drive tells apart. Geolocation (3) is allowed and
        // yields state 1. Camera (2) takes a deferral and completes it at once with no decision,
        // so state stays 0 with deferral true. Other kinds, such as microphone (1), are left
        // alone: state 0 and deferral false.
        if (kind == COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION) {
          args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
        } else if (kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA) {
          ComPtr<ICoreWebView2Deferral> deferral;
          args->GetDeferral(&deferral);
          deferral->Complete();
        }
        return S_OK;
      }).Get(),
      &token);

  w->add_NewWindowRequested(
      make<OnNewWindow>([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled is set without supplying a window, so the request is swallowed. drive sees this
        // as handled true and newWindow false.
        args->put_Handled(TRUE);
        return S_OK;
      }).Get(),
      &token);

  w->add_NavigationStarting(
      make<OnNavigationStarting>([&page](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri_text = nullptr;
        args->get_Uri(&uri_text);
        std::string uri = take(uri_text);
        page.navigation_starting.push_back(uri);
        if (!uri.starts_with("https://app.test/")) args->put_Cancel(TRUE);
        return S_OK;
      }).Get(),
      &token);

  w->add_NavigationCompleted(
      make<OnNavigationCompleted>([&page](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL ok = FALSE;
        args->get_IsSuccess(&ok);
        check(ok, "the shell's own navigation completes");
        page.navigation_completed = true;
        return S_OK;
      }).Get(),
      &token);

  // A handler removed again is not counted.
  EventRegistrationToken removed;
  // The removal is tested twice: newWindow in state.handlers must still be 1, and the new_window
  // command in drive would run this failing check if the handler were still called.
  w->add_NewWindowRequested(make<OnNewWindow>([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*) {
                              check(false, "a removed handler is not called");
                              return S_OK;
                            }).Get(),
                            &removed);
  w->remove_NewWindowRequested(removed);
}

// The settings, handlers, filters and document-start script are in place before Navigate, so the
// first load already meets them. Much of what is set here is compared word for word in drive,
// including the order of the filters and scripts.
void set_up_webview(Page& page) {
  page.controller->get_CoreWebView2(&page.webview);
  ICoreWebView2* w = page.webview.Get();

  ComPtr<IUnknown> unknown;
  ComPtr<ICoreWebView2_2> newer;
  check(w->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.GetAddressOf())) == S_OK,
        "the web view answers for IUnknown");
  // A shell may probe for newer interfaces and must get a clear refusal. The pointer is checked as
  // well as the code, because a caller that looks at the pointer alone would otherwise use an
  // interface that is not there.
  check(w->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(newer.GetAddressOf())) ==
                E_NOINTERFACE &&
            !newer,
        "the web view refuses interfaces it does not implement");

  ComPtr<ICoreWebView2Settings> settings;
  w->get_Settings(&settings);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  ComPtr<ICoreWebView2Settings3> settings3;
  check(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                 reinterpret_cast<void**>(settings3.GetAddressOf())) == S_OK,
        "the settings answer for ICoreWebView2Settings3");
  if (settings3) settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);

  // The web view is made to fill the client area. drive asks the window for the same rectangle
  // later and compares it with state.bounds, so the window must keep its size until then.
  RECT client;
  GetClientRect(page.window, &client);
  page.controller->put_Bounds(client);

  add_handlers(page);
  w->AddWebResourceRequestedFilter(L"https://app.test/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // This filter is limited to scripts, context 6 in the answers. The same app.js address is
  // therefore filtered with context 6 and not without it, which two of the request cases check.
  w->AddWebResourceRequestedFilter(L"https://scripts.test/*.js", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  w->AddScriptToExecuteOnDocumentCreated(
      L"window.__probe = 1;", make<ScriptAdded>([&page](HRESULT hr, LPCWSTR id) {
                                check(hr == S_OK && id && *id, "the document-start script gets an id");
                                page.script_added = true;
                                return S_OK;
                              }).Get());
  w->Navigate(L"https://app.test/index.html");
  // No script is evaluated, so 1+1 completes with the JSON text null and not with 2. What drive
  // can check is that the completion came and that the source text is listed in state.executed.
  w->ExecuteScript(L"1+1", make<ScriptRun>([&page](HRESULT hr, LPCWSTR result) {
                             check(hr == S_OK && result && std::wstring(result) == L"null",
                                   "ExecuteScript completes with null");
                             page.script_run = true;
                             return S_OK;
                           }).Get());
  // A null handler is allowed for a caller that does not want the result. The script must still be
  // recorded, after 1+1.
  w->ExecuteScript(L"2+2", nullptr);
}

// ---- the control port, played from another thread

class Client {
 public:
  explicit Client(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The engine starts listening on a thread of its own once the environment exists: a busy
    // machine may take a while to get there.
    bool connected = false;
    // Up to 300 attempts with 100 ms between them give the engine about 30 seconds, plus the time
    // the connects take. Each attempt uses a fresh socket, since one whose connect failed cannot
    // be relied on for another try.
    for (int attempt = 0; attempt < 300 && !connected; ++attempt) {
      if (attempt) Sleep(100);
      if (s_ != INVALID_SOCKET) closesocket(s_);
      s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      connected = connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    DWORD timeout = 60000;  // a command that never answers fails the test instead of hanging it
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    check(connected, "the control port takes a connection");
  }
  ~Client() { closesocket(s_); }
  void send_text(const std::string& text) { send(s_, text.data(), int(text.size()), 0); }
  // TCP keeps no message borders, so bytes are gathered until a newline appears. What follows the
  // newline stays in pending_ for the next call: two answers that arrive in one recv are returned
  // by two calls. A closed connection or a timeout becomes an error object, which then fails the
  // caller's comparison.
  json read_answer() {
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      char buffer[65536];
      int n = recv(s_, buffer, sizeof buffer, 0);
      if (n <= 0) return {{"error", "the connection ended"}};
      pending_.append(buffer, size_t(n));
    }
    json answer = json::parse(pending_.substr(0, end), nullptr, false);
    pending_.erase(0, end + 1);
    return answer;
  }
  // dump without indentation escapes line breaks inside strings, so a command takes exactly one
  // line. Waiting for the answer before returning keeps commands and answers in step; to send
  // several at once, use send_text and then read_answer for each.
  json call(json command) {
    send_text(command.dump() + "\n");
    return read_answer();
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::string pending_;
};

// Asks the window's thread to reload the page, as the shell does after its renderer exited; what
// Reload answered is kept for the driver.
constexpr UINT kReload = WM_APP + 7;
// Written by window_proc on the main thread and read on the driver's. SendMessageW returns after
// the message was handled, so a read that follows it sees the result of that very Reload.
std::atomic<HRESULT> reload_result{S_OK};

// The page's processes ending, as the control port raises it: a renderer that stopped answering
// leaves the page; one that exited leaves no page to send anything until the program loads one;
// the browser process closes the web view, which then refuses what the program asks of it.
void check_process_failures(Page& page, Client& c) {
  const json page_message = {{"op", "message"}, {"source", "https://app.test/index.html"}, {"json", "{}"}};
  // The three values are taken from one state answer, so they belong to the same moment: pages
  // loaded so far, whether a page is alive, and whether the browser process has exited.
  auto facts = [&c] {
    json s = c.call({{"op", "state"}});
    return json{s["pages"], s["pageAlive"], s["browserExited"]};
  };
  check_eq(facts(), {1, true, false}, "the loaded page");
  check_eq(c.call({{"op", "process_failed"}, {"kind", "unresponsive"}}), json::object(), "unresponsive");
  check_eq(facts(), {1, true, false}, "a renderer that stopped answering leaves the page");
  check_eq(c.call(page_message), json::object(), "its page still sends");

  c.call({{"op", "process_failed"}, {"kind", "render"}});
  check_eq(facts(), {1, false, false}, "a renderer that exited leaves no page");
  check_eq(c.call(page_message), {{"error", "no page: its renderer exited"}}, "no page sends");
  // Reload has to run on the web view's own thread; called from here it would be refused as a
  // wrong-thread call. SendMessageW runs window_proc there and waits. The page count then goes
  // from 1 to 2 and the page is alive again.
  SendMessageW(page.window, kReload, 0, 0);
  check(reload_result == S_OK, "Reload after the renderer exited");
  check_eq(facts(), {2, true, false}, "a reload loads a new page");
  check_eq(c.call(page_message), json::object(), "the new page sends");

  // This comes last because nothing brings the web view back: the count stays at 2, messages are
  // refused with another error than after a renderer's exit, and Reload fails.
  c.call({{"op", "process_failed"}, {"kind", "browser"}});
  check_eq(facts(), {2, false, true}, "the browser process exited");
  check_eq(c.call(page_message), {{"error", "the web view is closed: its browser process exited"}},
           "nothing happens in a closed web view");
  SendMessageW(page.window, kReload, 0, 0);
  check(reload_result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE), "a closed web view refuses Reload");
}

// An answer that has no body, such as the one for an unfiltered request, is read as if its field
// were empty. Text that cannot be decoded becomes a marker that matches no expected body, so it
// shows up as a failed check.
std::string body_of(const json& answer) {
  return qv::base64_decode(answer.value("bodyBase64", "")).value_or("<not base64>");
}

// Runs on its own thread while the main thread pumps, since each command needs the window's loop
// to be answered. The order counts: the state is compared before later commands change it, and the
// browser's exit and the close come last.
void drive(Page& page, unsigned short port) {
  {
    Client c(port);
    json state = c.call({{"op", "state"}});
    check_eq(state["browserFolder"], "C:\\standin\\browser", "state.browserFolder");
    check_eq(state["userDataFolder"], "C:\\standin\\profile", "state.userDataFolder");
    check_eq(state["browserArguments"], "--standin-flag", "state.browserArguments");
    check_eq(state["language"], "en-GB", "state.language");
    check_eq(state["schemes"], json::parse(R"([{"name":"qvapp","treatAsSecure":true,"hasAuthority":true,
                              "allowedOrigins":["qvapp://app","https://app.test"]}])"),
             "state.schemes");
    // Braces around plain strings make a JSON array, so this wants a list with one script. Braces
    // around pairs that begin with a string make an object, as in the bounds below.
    check_eq(state["scripts"], {"window.__probe = 1;"}, "state.scripts");
    check_eq(state["executed"], {"1+1", "2+2"}, "state.executed");
    check_eq(state["navigated"], {"https://app.test/index.html"}, "state.navigated");
    check_eq(state["source"], "https://app.test/index.html", "state.source");
    check_eq(state["cancelledNavigations"], json::array(), "state.cancelledNavigations");
    check_eq(
        state["filters"],
        json::parse(
            R"([{"uri":"https://app.test/*","context":0},{"uri":"https://scripts.test/*.js","context":6}])"),
        "state.filters");
    check_eq(
        state["settings"],
        json::parse(
            R"({"AreDevToolsEnabled":false,"IsStatusBarEnabled":false,"AreBrowserAcceleratorKeysEnabled":false})"),
        "state.settings");
    check_eq(
        state["handlers"],
        json::parse(R"({"webMessage":1,"webResource":1,"permission":1,"newWindow":1,"navigationStarting":1,
                             "navigationCompleted":1,"processFailed":0,"documentTitleChanged":0})"),
        "state.handlers");
    RECT client;
    GetClientRect(page.window, &client);
    check_eq(state["bounds"], {{"x", 0}, {"y", 0}, {"width", client.right}, {"height", client.bottom}},
             "state.bounds");
    check_eq(state["closed"], false, "state.closed");
    check_eq(state["wrongThread"], json::array(), "state.wrongThread");
    // The completions were posted before this command, so they have run.
    check(page.script_added && page.script_run && page.navigation_completed,
          "completions and the navigation's events arrive from the loop");

    struct RequestCase {
      // want leaves out the base64 body, which is decoded and compared with the separate body
      // field. An expected answer can so be written as short JSON even for the 200000-byte case.
      json command, want;
      std::string body;
    };
    // The first six cases pass a filter and reach the handler, and the last three must not: a
    // script address without the script context, another host, and http where the filter says
    // https.
    const std::vector<RequestCase> requests = {
        {{{"uri", "https://app.test/index.html"}},
         json::parse(R"({"filtered":true,"handled":true,"deferral":false,"status":200,"reason":"OK",
                         "headers":[["Content-Type","text/html"],["X-One","1"],
                                    ["Content-Security-Policy","default-src 'self'"]]})"),
         "<h1>stand-in</h1>"},
        {{{"uri", "https://app.test/big.bin"}},
         json::parse(R"({"filtered":true,"handled":true,"deferral":false,"status":200,"reason":"OK",
                         "headers":[["Content-Type","application/octet-stream"]]})"),
         big_body()},
        {{{"uri", "https://app.test/missing"}},
         json::parse(
             R"({"filtered":true,"handled":true,"deferral":false,"status":404,"reason":"Not Found","headers":[]})"),
         ""},
        {{{"uri", "https://app.test/echo"},
          {"method", "POST"},
          {"headers", json::array({json::array({"X-Probe", "yes"})})}},
         json::parse(
             R"({"filtered":true,"handled":true,"deferral":false,"status":200,"reason":"OK","headers":[]})"),
         "POST yes"},
        {{{"uri", "https://app.test/deferred"}},
         json::parse(
             R"({"filtered":true,"handled":true,"deferral":true,"status":202,"reason":"Accepted","headers":[]})"),
         "late"},
        {{{"uri", "https://scripts.test/app.js"}, {"context", 6}},
         json::parse(
             R"({"filtered":true,"handled":true,"deferral":false,"status":404,"reason":"Not Found","headers":[]})"),
         ""},
        {{{"uri", "https://scripts.test/app.js"}}, {{"filtered", false}}, ""},
        {{{"uri", "https://elsewhere.test/index.html"}}, {{"filtered", false}}, ""},
        {{{"uri", "http://app.test/index.html"}}, {{"filtered", false}}, ""},
    };
    for (const auto& r : requests) {
      json command = r.command;
      command["op"] = "request";
      json answer = c.call(command);
      std::string what = "request " + r.command.dump();
      // The size is compared first because it gives a short, readable message when a large body is
      // cut off. The content goes through check, which prints no bytes and does not need them to
      // be UTF-8.
      check_eq(body_of(answer).size(), r.body.size(), what + ": body size");
      check(body_of(answer) == r.body, what + ": body");
      answer.erase("bodyBase64");
      check_eq(answer, r.want, what);
    }

    check_eq(c.call({{"op", "message"}, {"source", "https://app.test/index.html"}, {"json", R"({"a":1})"}}),
             json::object(), "message answer");
    check_eq(c.call({{"op", "message"}, {"source", "https://app.test/index.html"}, {"json", R"("hi")"}}),
             json::object(), "string message answer");
    // The list must hold the replies to both messages and nothing else, so it is read before other
    // commands can add to it. The object message left one entry and the string message two.
    check_eq(c.call({{"op", "state"}})["posted"],
             {R"({"json":"{\"a\":1}","source":"https://app.test/index.html","string":null})", R"("echo: hi")",
              R"({"json":"\"hi\"","source":"https://app.test/index.html","string":"hi"})"},
             "what the handler posted back");

    struct Case {
      json command, want;
    };
    // The later cases are bad commands. Each must be answered with an error that names the
    // problem, and the connection has to stay usable, since the cases and window commands that
    // follow go over the same one.
    const std::vector<Case> cases = {
        {{{"op", "permission"}, {"uri", "https://app.test/"}, {"kind", 3}},
         {{"state", 1}, {"deferral", false}}},
        {{{"op", "permission"}, {"uri", "https://app.test/"}, {"kind", 2}},
         {{"state", 0}, {"deferral", true}}},
        {{{"op", "permission"}, {"uri", "https://app.test/"}, {"kind", 1}, {"userInitiated", false}},
         {{"state", 0}, {"deferral", false}}},
        {{{"op", "new_window"}, {"uri", "https://elsewhere.test/"}},
         {{"handled", true}, {"newWindow", false}}},
        {{{"op", "navigate_starting"}, {"uri", "https://elsewhere.test/"}}, {{"cancel", true}}},
        {{{"op", "navigate_starting"}, {"uri", "https://app.test/other.html"}}, {{"cancel", false}}},
        {{{"op", "no_such_op"}}, {{"error", "unknown op 'no_such_op'"}}},
        {{{"op", "request"}}, {{"error", "'uri' (a string) is required"}}},
        {{{"op", "message"}, {"source", "https://app.test/"}, {"json", 7}},
         {{"error", "'json' (a string) is required"}}},
        {{{"op", "window_do"}, {"action", "spin"}}, {{"error", "unknown window action 'spin'"}}},
    };
    for (const auto& k : cases) check_eq(c.call(k.command), k.want, k.command.dump());

    json window = c.call({{"op", "window"}});
    check_eq(window["title"], "stand-in self-test", "window.title");
    check_eq(window["client"], {{"width", client.right}, {"height", client.bottom}}, "window.client");
    check_eq(window["topmost"], true, "window.topmost");
    check_eq(window["iconic"], false, "window.iconic");
    check(window.value("dpi", 0) > 0, "window.dpi: " + window.dump());

    // The width is cut by window_proc when it handles WM_SIZING: 500 becomes 300, while the height
    // of 400 passes unchanged. This shows that the command asks the window as a user's drag would
    // and does not just set a size.
    json resized = c.call({{"op", "resize"}, {"width", 500}, {"height", 400}});
    check_eq(resized["rect"]["width"], 300, "a drag wider than the window allows stops at its limit");
    check_eq(resized["rect"]["height"], 400, "the drag's height is applied");
    check_eq(c.call({{"op", "window_do"}, {"action", "minimize"}})["iconic"], true, "minimize");
    check_eq(c.call({{"op", "window_do"}, {"action", "restore"}})["iconic"], false, "restore");
  }
  {
    // Another connection: commands sent together are answered in order; a line that is not
    // JSON is refused.
    Client c(port);
    // Both lines go out in one send, so the engine has to split them itself. The bad line must get
    // its own answer and must not swallow the valid command behind it.
    c.send_text("not json\n{\"op\":\"state\"}\n");
    check(c.read_answer().contains("error"), "a line that is not JSON is refused");
    check(c.read_answer().contains("posted"), "the next command on the line is answered");

    // Called directly from the driver's thread on purpose. The call is refused and its name is
    // added to state.wrongThread, which the first connection found empty; that earlier check would
    // fail if this came before it.
    check(page.webview->PostWebMessageAsJson(L"{}") == RPC_E_WRONG_THREAD,
          "a call from another thread fails with RPC_E_WRONG_THREAD");
    check_eq(c.call({{"op", "state"}})["wrongThread"], {"ICoreWebView2::PostWebMessageAsJson"},
             "state.wrongThread");
    check_process_failures(page, c);
    // Closing the window leads to WM_DESTROY and so to the end of main's loop. Commands that need
    // the loop cannot be answered after that, so this stays the last one.
    check_eq(c.call({{"op", "window_do"}, {"action", "close"}}), json::object(), "close");
  }
}

// Port 0, left by the zeroed address, lets the system pick a free port, and getsockname tells
// which. The socket is closed again so that the engine can listen there. Winsock must be started
// before this is called.
unsigned short free_port() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int size = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size);
  closesocket(s);
  return ntohs(addr.sin_port);
}

// A window procedure gets no pointer to the page by itself. main sets this before it makes the
// window, and kReload is sent once the web view exists.
Page* the_page = nullptr;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kReload) {
    reload_result = the_page->webview->Reload();
    return 0;
  }
  if (message == WM_SIZING) {  // at most 300 pixels wide, as the shell's own limit would
    auto* r = reinterpret_cast<RECT*>(lparam);
    // lparam points at the proposed window rectangle, which may be changed in place. The left edge
    // stays and the right one moves: 100 to 600 becomes 100 to 400. Returning TRUE tells Windows
    // that the message was processed.
    if (r->right - r->left > 300) r->right = r->left + 300;
    return TRUE;
  }
  if (message == WM_DESTROY) {
    // Makes GetMessageW return 0, which ends the final pump_until in main even though its
    // condition never holds.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  unsigned short port = free_port();
  // The port is put in the environment before the DLL is loaded and an environment is made, so
  // that the engine and the driver's Client use the same number.
  SetEnvironmentVariableW(L"QV_STANDIN_PORT", std::to_wstring(port).c_str());

  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QvStandinSelfTest";
  RegisterClassW(&wc);
  Page page;
  the_page = &page;
  page.main_thread = GetCurrentThreadId();
  // The title and the topmost style are compared in drive through the window command. The starting
  // width of 280 is below the 300-pixel limit, so the limit comes into play in the resize test.
  page.window = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"stand-in self-test",
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 280, 240, nullptr, nullptr,
                                wc.hInstance, nullptr);
  check(page.window != nullptr, "the window is made (is DISPLAY set?)");
  if (!page.window) return 1;

  Loader loader = load_engine();
  if (!loader.create || !loader.version || !loader.compare) return 1;

  check_failure_modes(loader, page.window);

  LPWSTR version = nullptr;
  check(loader.version(nullptr, &version) == S_OK && version && *version, "a version string");
  CoTaskMemFree(version);
  struct Versions {
    const wchar_t *a, *b;
    int want;
  };
  // The cases pin down how versions compare: parts count as numbers, so 1.2.3 is below 1.10.0
  // because 2 is less than 10; text after the number is ignored; and 1.0 equals 1, a missing part
  // counting as zero.
  for (auto [a, b, want] :
       {Versions{L"1.2.3", L"1.10.0", -1}, Versions{L"131.0.2903.40 stand-in", L"131.0.2903.40", 0},
        Versions{L"2.0", L"1.9.9.9", 1}, Versions{L"1.0", L"1", 0}}) {
    // 99 is no valid outcome, so a function that returned S_OK without writing a result would fail
    // the check.
    int result = 99;
    check(loader.compare(a, b, &result) == S_OK && result == want,
          "CompareBrowserVersions " + utf8(a) + " " + utf8(b));
  }

  Options options;
  // The flag is true just while the create call is on the stack. A completion invoked from inside
  // the call would see it set and fail its check; one that comes from the loop sees it cleared.
  // The controller's creation below reuses it in the same way.
  bool in_call = true;
  auto env_done = make<EnvironmentDone>([&](HRESULT hr, ICoreWebView2Environment* env) {
    check(!in_call, "the environment completes later, not inside the call");
    check(GetCurrentThreadId() == page.main_thread, "the environment completes on the calling thread");
    check(hr == S_OK && env, "the environment is made");
    page.env = env;
    return S_OK;
  });
  check(loader.create(L"C:\\standin\\browser", L"C:\\standin\\profile", &options, env_done.Get()) == S_OK,
        "CreateCoreWebView2EnvironmentWithOptions");
  in_call = false;
  pump_until([&] { return page.env != nullptr; });

  std::thread driver;
  auto controller_done = make<ControllerDone>([&](HRESULT hr, ICoreWebView2Controller* controller) {
    check(!in_call, "the controller completes later, not inside the call");
    check(GetCurrentThreadId() == page.main_thread, "the controller completes on the calling thread");
    check(hr == S_OK && controller, "the controller is made");
    // Without a controller no driver would start and nothing would close the window, so the loop
    // is told to quit here. The comma discards the void call and returns S_OK.
    if (!controller) return PostQuitMessage(1), S_OK;
    page.controller = controller;
    set_up_webview(page);
    // Started after set_up_webview, so the fields of Page that the driver reads are already
    // written. std::ref is needed because std::thread copies its arguments, and the driver must
    // see the flags that the handlers set in this very object.
    driver = std::thread(drive, std::ref(page), port);
    return S_OK;
  });
  in_call = true;
  HRESULT hr = page.env->CreateCoreWebView2Controller(page.window, controller_done.Get());
  in_call = false;
  check(hr == S_OK, "CreateCoreWebView2Controller");
  if (FAILED(hr)) return 1;

  pump_until([] { return false; });  // until the window closes
  // The driver may still be reading its last answer when the loop ends. Joining it keeps page
  // alive for it and makes the failure count final; a joinable std::thread that is destroyed would
  // also end the program. It is not joinable when no controller was made.
  if (driver.joinable()) driver.join();
  std::fprintf(stderr, "stand-in self-test: %d failure(s)\n", failures.load());
  return failures == 0 ? 0 : 1;
}
