// The Windows web view (WebView2) is not part of this build, so there is no web view to install
// the handler on; with_platform_webview refuses first and the refusal is logged.
#include "webview_permissions.h"

namespace qv::desktop {

void add_permission_handler(void*, std::string_view) {}

}  // namespace qv::desktop
