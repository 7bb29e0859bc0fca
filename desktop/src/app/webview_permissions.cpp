#include "webview_permissions.h"

#include <string>

#include "qv/log.h"
#include "shell.h"

namespace qv::desktop {

namespace {
constexpr std::string_view kTarget = "app_lib::webview_permissions";
}

PermissionDecision decide_permission(PermissionKind kind, std::string_view request_origin,
                                     std::string_view app_origin) {
  if (kind == PermissionKind::Geolocation && request_origin == app_origin)
    return PermissionDecision::Allow;
  return PermissionDecision::Default;
}

void install_geolocation_permission(const AppHandlePtr& app, std::string_view label) {
  std::string origin = config::build_app_config().page_origin();
  // Every web view of the window has it: one built again after the web engine's browser process
  // exited too.
  auto ok = shell::with_each_platform_webview(
      app, label, [origin](void* webview) { add_permission_handler(webview, origin); });
  if (!ok) qv::log::warn(kTarget, "[geo] web-view request failed: {}", ok.error());
}

}  // namespace qv::desktop
