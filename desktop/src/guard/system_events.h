// The session and power listener: turns session lock and unlock, suspend and resume into the
// events system://locked, system://unlocked, system://suspending and system://resumed (payload
// null). An unlock or a resume also counts a wake, ends a pause of the hook repairs and asks for
// a hook reinstall. On Windows a hidden window receives the notifications; on Linux logind's
// signals on the system bus (Lock and Unlock of this process's session, PrepareForSleep). On
// Linux the listener also holds back logind's shut-down (a delay inhibitor) until the program's
// way out has run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app_handle.h"

namespace qv::desktop {

inline constexpr std::string_view kSystemEventsTarget = "app_lib::system_events";

inline constexpr std::string_view kEventLocked = "system://locked";
inline constexpr std::string_view kEventUnlocked = "system://unlocked";
inline constexpr std::string_view kEventSuspending = "system://suspending";
inline constexpr std::string_view kEventResumed = "system://resumed";

enum class SystemEvent { Locked, Unlocked, Suspending, Resumed };

// Stores a copy of `app` for the listener's events unless one is stored already (the first
// stays), then starts and detaches system_event_thread. A thread that cannot be started ends
// the program.
void start_system_events(const AppHandlePtr& app);
// The storing half of start_system_events; true when `app` was stored.
bool store_system_events_app(const AppHandlePtr& app);

// Emits `name` with a null payload through the stored handle and logs the outcome; does nothing
// before a handle is stored.
void emit_system_event(std::string_view name);

// The system is shutting down: the program ends through the page's way out, and `released` runs
// once that is over (at once when no handle is stored).
void end_for_shutdown(std::function<void()> released);

// What the listener does for one notification: the wake accounting of an unlock or a resume,
// then the event.
void handle_system_event(SystemEvent event);

// Windows' notifications, by the wParam of WM_WTSSESSION_CHANGE and WM_POWERBROADCAST; nullopt
// for the kinds that are ignored.
std::optional<SystemEvent> session_change_event(std::uint64_t wparam);
std::optional<SystemEvent> power_broadcast_event(std::uint64_t wparam);

// The listener thread's body (system_events_win.cpp / system_events_linux.cpp).
void system_event_thread();

}  // namespace qv::desktop
