// The web view's permission requests for the `main` window: geolocation asked by the program's
// own pages is granted at once and silently; every other request, and geolocation asked by any
// other origin, is left to the web view's default handling.
#pragma once

#include <string_view>

#include "app_handle.h"

namespace qv::desktop {

enum class PermissionKind { Geolocation, Other };
enum class PermissionDecision { Allow, Default };

PermissionDecision decide_permission(PermissionKind kind, std::string_view request_origin,
                                     std::string_view app_origin);

// Asks the shell to install the handler on the window's web view (main thread, once), and on
// each web view built later in its place. A refusal is logged at Warn and never fails the caller.
void install_geolocation_permission(const AppHandlePtr& app, std::string_view label);

// Installs the handler on the platform web view (WebKitWebView* on Linux), for pages of
// `app_origin`. Runs on the main thread.
void add_permission_handler(void* webview, std::string_view app_origin);

}  // namespace qv::desktop
