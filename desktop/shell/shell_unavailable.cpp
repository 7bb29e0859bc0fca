// A Windows build made without the WebView2 SDK (set-up found no dotnet): the native side and the
// portable pieces of the shell are built and tested, the application itself is not.
#include "shell.h"

namespace qv::shell {

Result<std::unique_ptr<App>> build_platform_app(const Builder&, config::AppConfig) {
  return err("this build has no WebView2 SDK, so the Windows application shell is left out");
}

}  // namespace qv::shell
