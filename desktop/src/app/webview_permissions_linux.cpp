// WebKitGTK's permission-request signal: geolocation requests of the program's own pages are
// allowed; everything else returns to the web view's default handling.
#include <webkit2/webkit2.h>

#include <string>

#include "qv/log.h"
#include "url_scope.h"
#include "webview_permissions.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib::webview_permissions";

// The origin of the page that asks: scheme and authority of the web view's current address.
std::string page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? config::uri_origin(uri) : std::string();
}

gboolean on_permission_requested(WebKitWebView* view, WebKitPermissionRequest* request,
                                 gpointer data) {
  const auto* app_origin = static_cast<const std::string*>(data);
  PermissionKind kind = WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)
                            ? PermissionKind::Geolocation
                            : PermissionKind::Other;
  if (decide_permission(kind, page_origin(view), *app_origin) == PermissionDecision::Allow) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void add_permission_handler(void* webview, std::string_view app_origin) {
  if (!webview || !WEBKIT_IS_WEB_VIEW(webview)) {
    qv::log::warn(kTarget, "[geo] web view unavailable: {}", "no WebKitWebView");
    return;
  }
  auto* origin = new std::string(app_origin);
  g_signal_connect_data(webview, "permission-request", G_CALLBACK(on_permission_requested), origin,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); },
                        GConnectFlags(0));
  qv::log::info(kTarget, "[geo] PermissionRequested handler installed");
}

}  // namespace qv::desktop
