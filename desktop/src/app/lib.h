// The start-up of qorva-desktop: run_app assembles the application shell (single instance,
// updater, the page's HTTP client, the opener, start at login, setup and the command table),
// builds the application context on its own thread, and runs the event loop; setup starts the
// native side once the `main` window exists.
#pragma once

#include <string>
#include <vector>

#include "app_handle.h"
#include "qv/result.h"

namespace qv::desktop {

[[noreturn]] void run_app();
Status setup(const AppHandlePtr& app);
void on_second_instance(const AppHandlePtr& app, std::vector<std::string> args, std::string cwd);
void show_main_window(const AppHandlePtr& app);
[[noreturn]] void restart_app(const AppHandlePtr& app);

// The start-up line: "[startup] {product} v{version} ({os} {arch})".
std::string startup_line();

}  // namespace qv::desktop
