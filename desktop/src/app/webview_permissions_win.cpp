// WebView2's PermissionRequested event on the `main` window's web view: geolocation asked by the
// program's own pages is allowed at once, without a deferral; every other kind, and geolocation
// asked by any other origin, keeps the web view's default handling.
#if __has_include(<WebView2.h>)
#include <windows.h>

#include <WebView2.h>

#include <string>

#include "com_win.h"
#include "qv/log.h"
#include "qv/utf.h"
#include "url_scope.h"
#include "webview_permissions.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib::webview_permissions";

// Each request of the page: geolocation of the program's own pages is allowed at once (no
// deferral); any other kind keeps the default state, so the web view decides.
HRESULT on_permission_requested(const std::string& app_origin, ICoreWebView2PermissionRequestedEventArgs* args) {
  COREWEBVIEW2_PERMISSION_KIND kind;
  if (HRESULT hr = args->get_PermissionKind(&kind); FAILED(hr)) return hr;
  LPWSTR uri = nullptr;
  std::string origin;
  if (SUCCEEDED(args->get_Uri(&uri)) && uri) origin = config::uri_origin(from_wide(uri));
  CoTaskMemFree(uri);
  PermissionKind what =
      kind == COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION ? PermissionKind::Geolocation : PermissionKind::Other;
  if (decide_permission(what, origin, app_origin) == PermissionDecision::Allow)
    return args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  return S_OK;
}

}  // namespace

void add_permission_handler(void* webview, std::string_view app_origin) {
  auto* controller = static_cast<ICoreWebView2Controller*>(webview);
  ICoreWebView2* view = nullptr;
  HRESULT hr = controller ? controller->get_CoreWebView2(&view) : E_POINTER;
  if (FAILED(hr) || !view) {
    qv::log::warn(kTarget, "[geo] CoreWebView2 unavailable: {}", shell::win::hresult_text(FAILED(hr) ? hr : E_POINTER));
    return;
  }
  auto* handler = shell::win::make_callback<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                            ICoreWebView2PermissionRequestedEventArgs*>(
      IID_ICoreWebView2PermissionRequestedEventHandler,
      [origin = std::string(app_origin)](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        return on_permission_requested(origin, args);
      });
  EventRegistrationToken token;  // never removed: the handler lives as long as the web view
  hr = view->add_PermissionRequested(handler, &token);
  handler->Release();
  view->Release();
  if (FAILED(hr)) {
    qv::log::warn(kTarget, "[geo] add_PermissionRequested failed: {}", shell::win::hresult_text(hr));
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
