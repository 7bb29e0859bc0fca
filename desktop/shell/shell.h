// The application shell's portable interface: what run_app registers (the facilities in their
// order, the setup callback, the command handler) and the application it builds. The platform
// back end (shell/linux: GTK 3, WebKitGTK 4.1, Ayatana AppIndicator) implements build_platform_app.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"
#include "app_handle.h"
#include "invocation.h"
#include "qv/result.h"

namespace qv::shell {

using desktop::AppHandlePtr;

using SecondInstanceHandler =
    std::function<void(const AppHandlePtr&, std::vector<std::string> args, std::string cwd)>;
using SetupHandler = std::function<Status(const AppHandlePtr&)>;
using CommandHandler = std::function<bool(const AppHandlePtr&, desktop::Invocation)>;

enum class FacilityKind { SingleInstance, Updater, HttpClient, Opener, Autostart };

struct FacilityPlan {
  FacilityKind kind;
  SecondInstanceHandler on_second_instance;  // SingleInstance
  bool intercept_links = false;              // Opener
  std::vector<std::string> launch_args;      // Autostart
};

// Collects the registrations of run_app, in order.
class Builder {
 public:
  Builder& single_instance(SecondInstanceHandler handler);
  Builder& updater();
  Builder& http_client();
  Builder& opener(bool intercept_links);
  Builder& autostart(std::vector<std::string> launch_args);
  Builder& setup(SetupHandler handler);
  Builder& invoke_handler(CommandHandler handler);

  const std::vector<FacilityPlan>& facilities() const { return facilities_; }
  bool has(FacilityKind kind) const;
  const SetupHandler& setup_handler() const { return setup_; }
  const CommandHandler& command_handler() const { return commands_; }

 private:
  std::vector<FacilityPlan> facilities_;
  SetupHandler setup_;
  CommandHandler commands_;
};

class App {
 public:
  virtual ~App() = default;
  // Hands the main thread to the event loop: creates the configured window, calls setup once,
  // and ends the process when the loop ends.
  [[noreturn]] virtual void run() = 0;
};

// Builds the application: the tray icon, then the facilities in registration order. A second
// launch hands over to the running instance and ends the process (exit code 0) in here.
// `config` is the program's compiled-in configuration.
Result<std::unique_ptr<App>> build_platform_app(const Builder& builder, config::AppConfig config);

// Runs `fn` on the main thread with the window's platform web view (WebKitWebView* on Linux).
// Fails when the window does not exist or the handle is not the platform shell's.
Status with_platform_webview(const AppHandlePtr& app, std::string_view label,
                             std::function<void(void* webview)> fn);
// The same, and again with each web view the back end builds later in the window's place (on
// Windows, after the web engine's browser process exited and closed the first): what a web view
// must always have, such as its permission handler. Nothing is kept when it fails.
Status with_each_platform_webview(const AppHandlePtr& app, std::string_view label,
                                  std::function<void(void* webview)> fn);

}  // namespace qv::shell
