/*
 * Carries the handle's calls over to the main thread and runs them on ShellPlatform there. Window
 * requests pass through window_action or window_query, which look the label up inside the task, so
 * a window closed while the task was queued yields an error instead of a call on it. Web view
 * set-ups come in through run_with_webview, and webview_replaced runs the kept ones again. Queued
 * tasks hold a bare `this`, so the handle must outlive them.
 */
#include "shell_handle.h"

#include "bridge.h"
#include "shell.h"

namespace qv::shell {

Status ShellHandle::try_emit(std::string_view event, const OrderedJson& payload) {
  if (!main_.alive()) return err("the event loop no longer runs");
  // The script is built before posting, because `event` and `payload` are only borrowed and may be
  // gone when the task runs. Success means queued, not that the page ran it.
  main_.post([this, script = emit_script(event, payload)] { platform_.run_page_script(script); });
  return {};
}

bool ShellHandle::has_window(std::string_view label) { return main_.alive() && platform_.window_exists(label); }

Status ShellHandle::window_action(std::string_view label, std::function<void()> fn) {
  return main_.action([this, l = std::string(label), fn = std::move(fn)]() -> Status {
    if (!platform_.window_exists(l)) return err("window not found: " + l);
    fn();
    return {};
  });
}

Result<bool> ShellHandle::window_query(std::string_view label, std::function<bool()> fn) {
  return main_.query<bool>([this, l = std::string(label), fn = std::move(fn)]() -> Result<bool> {
    if (!platform_.window_exists(l)) return err("window not found: " + l);
    return fn();
  });
}

// The platform call takes no label; the check in window_action is what ties it to the named
// window.
Status ShellHandle::window_unminimize(std::string_view label) {
  return window_action(label, [this] { platform_.window_unminimize(); });
}
Status ShellHandle::window_show(std::string_view label) {
  return window_action(label, [this] { platform_.window_show(); });
}
Status ShellHandle::window_set_focus(std::string_view label) {
  return window_action(label, [this] { platform_.window_set_focus(); });
}
Status ShellHandle::window_center(std::string_view label) {
  return window_action(label, [this] { platform_.window_center(); });
}
Status ShellHandle::window_request_attention(std::string_view label, desktop::Attention kind) {
  return window_action(label, [this, kind] { platform_.window_request_attention(kind); });
}
Result<bool> ShellHandle::window_is_minimized(std::string_view label) {
  return window_query(label, [this] { return platform_.window_is_minimized(); });
}
Result<bool> ShellHandle::window_is_visible(std::string_view label) {
  return window_query(label, [this] { return platform_.window_is_visible(); });
}

std::optional<std::filesystem::path> ShellHandle::app_log_dir() {
  if (!data_dir_) return std::nullopt;
  return *data_dir_ / "logs";
}

void ShellHandle::exit(int code) {
  // On Linux the first code stands: exit(0) followed by exit(3) ends with 0.
  main_.post([this, code] { platform_.quit(code); });
}

void ShellHandle::end_for_system(desktop::SystemEnd why, std::function<void()> released) {
  // `mutable` lets `released` be moved out of the capture rather than copied.
  main_.post([this, why, released = std::move(released)]() mutable { platform_.end_for_system(why, std::move(released)); });
}

void ShellHandle::restart() {
  // The main thread must restart directly: in the sleep below it would block the loop that runs
  // the posted task. Other threads wait there until the process ends.
  if (main_.on_main_thread()) platform_.restart_now();
  main_.post([this] { platform_.restart_now(); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void ShellHandle::keep_for_new_webviews(std::string label, std::function<void(void*)> fn) {
  webview_setup_.emplace_back(std::move(label), std::move(fn));
}

void ShellHandle::webview_replaced(std::string_view label) {
  void* view = platform_.window_exists(label) ? platform_.platform_webview(label) : nullptr;
  if (!view) return;
  // A set-up must not add to webview_setup_ while this runs, as growth would invalidate the loop's
  // iterators.
  for (const auto& [l, fn] : webview_setup_)
    if (l == label) fn(view);
}

namespace {

Status run_with_webview(const AppHandlePtr& app, std::string_view label, std::function<void(void*)> fn, bool keep) {
  // A null `app` also gives null here and so returns the error.
  auto* handle = dynamic_cast<ShellHandle*>(app.get());
  if (!handle) return err("not the application shell's handle");
  return handle->main_thread().run_waited([handle, l = std::string(label), fn = std::move(fn), keep]() -> Status {
    void* view = handle->platform().window_exists(l) ? handle->platform().platform_webview(l) : nullptr;
    if (!view) return err("no web view for window " + l);
    fn(view);
    if (keep) handle->keep_for_new_webviews(l, fn);
    return {};
  });
}

}  // namespace

Status with_platform_webview(const AppHandlePtr& app, std::string_view label, std::function<void(void*)> fn) {
  return run_with_webview(app, label, std::move(fn), false);
}

Status with_each_platform_webview(const AppHandlePtr& app, std::string_view label, std::function<void(void*)> fn) {
  return run_with_webview(app, label, std::move(fn), true);
}

}  // namespace qv::shell
