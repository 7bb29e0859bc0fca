// The Windows shell (WebView2) is not built: its SDK is not available to this build. The portable
// pieces (configuration, access control, assets table, bridge routing, HTTP client sessions,
// updater) are built and tested on Windows all the same.
#include "shell.h"

namespace qv::shell {

Result<std::unique_ptr<App>> build_platform_app(const Builder&, config::AppConfig) {
  return err("the Windows application shell is not part of this build");
}

Status with_platform_webview(const AppHandlePtr&, std::string_view, std::function<void(void*)>) {
  return err("the Windows application shell is not part of this build");
}

}  // namespace qv::shell
