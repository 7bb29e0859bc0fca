// WebView2's PermissionRequested event on the `main` window's web view: geolocation asked by the
// program's own pages is allowed at once, without a deferral; every other kind, and geolocation
// asked by any other origin, keeps the web view's default handling.
#if __has_include(<WebView2.h>)
#include <windows.h>

#include <WebView2.h>

#include <string>

#include "qv/log.h"
#include "qv/utf.h"
#include "url_scope.h"
#include "webview_permissions.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib::webview_permissions";

std::string hr_text(HRESULT hr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

class PermissionHandler final : public ICoreWebView2PermissionRequestedEventHandler {
 public:
  explicit PermissionHandler(std::string app_origin) : app_origin_(std::move(app_origin)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventHandler)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) override {
    COREWEBVIEW2_PERMISSION_KIND kind;
    if (HRESULT hr = args->get_PermissionKind(&kind); FAILED(hr)) return hr;
    LPWSTR uri = nullptr;
    std::string origin;
    if (SUCCEEDED(args->get_Uri(&uri)) && uri) origin = config::uri_origin(from_wide(uri));
    CoTaskMemFree(uri);
    PermissionKind what = kind == COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION ? PermissionKind::Geolocation
                                                                          : PermissionKind::Other;
    if (decide_permission(what, origin, app_origin_) == PermissionDecision::Allow)
      return args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
    return S_OK;
  }

 private:
  std::string app_origin_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

void add_permission_handler(void* webview, std::string_view app_origin) {
  auto* controller = static_cast<ICoreWebView2Controller*>(webview);
  ICoreWebView2* view = nullptr;
  HRESULT hr = controller ? controller->get_CoreWebView2(&view) : E_POINTER;
  if (FAILED(hr) || !view) {
    qv::log::warn(kTarget, "[geo] CoreWebView2 unavailable: {}", hr_text(FAILED(hr) ? hr : E_POINTER));
    return;
  }
  auto* handler = new PermissionHandler(std::string(app_origin));
  EventRegistrationToken token;  // never removed: the handler lives as long as the web view
  hr = view->add_PermissionRequested(handler, &token);
  handler->Release();
  view->Release();
  if (FAILED(hr)) {
    qv::log::warn(kTarget, "[geo] add_PermissionRequested failed: {}", hr_text(hr));
    return;
  }
  qv::log::info(kTarget, "[geo] PermissionRequested handler installed");
}

}  // namespace qv::desktop
#else
// A build without the WebView2 SDK has no web view: with_platform_webview refuses first.
#include "webview_permissions.h"

namespace qv::desktop {
void add_permission_handler(void*, std::string_view) {}
}  // namespace qv::desktop
#endif
