// The application handle: what the native side needs of the application shell. The shell
// (desktop/shell) implements it; tests use a headless fake.
//
// Any thread may call any member. Work and events from other threads are carried to the main
// thread's event loop; a window query made off the main thread waits for the main thread's answer.
// A request made on the main thread is carried out at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/json.h"
#include "qv/result.h"

namespace qv::desktop {

// The one window's label.
inline constexpr std::string_view kMainWindow = "main";

enum class Attention { Informational, Critical };

// The system's own end of the program: a shut-down, the end of the user's session, or a signal
// (with its number).
enum class SystemEndKind { Shutdown, SessionEnd, Signal };
struct SystemEnd {
  SystemEndKind kind;
  int signal = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Runs `task` on the main thread (at once when called there).
  virtual void post(std::function<void()> task) = 0;
  // Delivers a native event to the page (`payload` may be null).
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  // The same, telling whether the shell took the event (it refuses one once its event loop no
  // longer runs). Shells that can tell override it.
  virtual Status try_emit(std::string_view event, const OrderedJson& payload) {
    emit(event, payload);
    return {};
  }

  // Window requests on the window with that label. Each fails when the window no longer
  // exists or the event loop no longer runs.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status window_unminimize(std::string_view label) = 0;
  virtual Status window_show(std::string_view label) = 0;
  virtual Status window_set_focus(std::string_view label) = 0;
  virtual Status window_center(std::string_view label) = 0;
  virtual Status window_request_attention(std::string_view label, Attention kind) = 0;
  virtual Result<bool> window_is_minimized(std::string_view label) = 0;
  virtual Result<bool> window_is_visible(std::string_view label) = 0;

  // `%LOCALAPPDATA%\com.qorva.hr.desktop` (and its `logs`), or nullopt when unresolvable.
  virtual std::optional<std::filesystem::path> app_local_data_dir() = 0;
  virtual std::optional<std::filesystem::path> app_log_dir() = 0;

  // Ends the process with `code` after the shell's exit clean-up.
  virtual void exit(int code) = 0;
  // The system ends the program: it leaves through the page's way out, within a limit, then
  // ends. `released` runs on the main thread once that way out is over, just before the end (to
  // let go of what held the system's end back). A shell without a page just ends.
  virtual void end_for_system(SystemEnd why, std::function<void()> released) {
    (void)why;
    if (released) post(std::move(released));
    exit(0);
  }
  // Releases the single-instance guard, starts the program again with the same arguments and
  // ends this process with code 0. Never returns.
  [[noreturn]] virtual void restart() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace qv::desktop
