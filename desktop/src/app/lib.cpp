#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "agent_id.h"
#include "app_config.h"
#include "app_context.h"
#include "commands.h"
#include "file_log.h"
#include "guard/auto_clockout.h"
#include "guard/idle_watchdog.h"
#include "guard/input_hooks.h"
#include "guard/system_events.h"
#include "qv/log.h"
#include "shell.h"
#include "webview_permissions.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "qorva-desktop: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string startup_line() {
  auto config = config::build_app_config();
  return fmt::format("[startup] {} v{} ({} {})", config.identity.product_name,
                     config.identity.version, QV_OS_WORD, "x86_64");
}

Status setup(const AppHandlePtr& app) {
  init_file_log(app->app_log_dir());
  if (qv::log::would_log(qv::log::Level::Info, kTarget)) qv::log::info(kTarget, "{}", startup_line());
  init_agent_id(app->app_local_data_dir());
  start_system_events(app);
  start_auto_clockout(app);
  start_input_hooks();
  try {
    std::thread(idle_watchdog, app).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  if (app->has_window(kMainWindow)) install_geolocation_permission(app, kMainWindow);
  return {};
}

void on_second_instance(const AppHandlePtr& app, std::vector<std::string>, std::string) {
  qv::log::info(kTarget, "[single-instance] duplicate launch blocked — focusing the running window");
  show_main_window(app);
}

void show_main_window(const AppHandlePtr& app) {
  if (!app->has_window(kMainWindow)) return;
  raise_main_window(*app);
}

void restart_app(const AppHandlePtr& app) { app->restart(); }

void run_app() {
  shell::Builder builder;
  builder.single_instance(on_second_instance)
      .updater()
      .http_client()
      .opener(true)
      .autostart({})
      .setup(setup)
      .invoke_handler([](const AppHandlePtr& app, Invocation inv) {
        return dispatch_command(app, std::move(inv));
      });

  auto context = run_context_thread();
  if (!context) {
    if (context.error() == ContextFailure::ThreadNotStarted) fatal("unable to create thread with 8MiB stack");
    std::fprintf(stderr, "qorva-desktop: the generated application context failed during its creation\n");
    std::exit(101);
  }
  auto app = shell::build_platform_app(builder, std::move(context->config));
  if (!app) fatal("error while running the application: " + app.error());
  (*app)->run();
}

}  // namespace qv::desktop
