// The automatic idle clock-out of qorva-desktop: the `watchdog` thread that, every 5 s while the
// employee is clocked in, keeps the server told that the session is alive and decides whether
// an idle employee is to be clocked out, and the attempt (`try_idle_clock_out`) that closes the
// session on the server, stops the running task and tells the web interface.
//
// The native side acts only at the idle threshold plus 120 s; the web interface warns and clocks
// out at the threshold itself and holds the native close while its warning is on screen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_client.h"
#include "app_handle.h"
#include "attendance_state.h"
#include "qv/result.h"

namespace qv::desktop {

inline constexpr std::string_view kEventServerClosed = "system://server-closed";
inline constexpr std::string_view kEventSessionForeign = "system://session-foreign";
inline constexpr std::string_view kEventIdleCheck = "system://idle-check";
inline constexpr std::string_view kEventNativeClockedOut = "system://native-clocked-out";

inline constexpr std::uint64_t kWatchdogPeriodMs = 5'000;

// ---- the attempt ---------------------------------------------------------------------------

// How an attempt that did not fail ended. `detail` is the abort reason of Aborted and the
// source of NotOurs ("pre-close probe" or "clock-out 409"); empty otherwise.
struct IdleCloseOutcome {
  enum class Kind { ClockedOut, NoOpenSession, Aborted, NotOurs };
  Kind kind;
  std::string detail;
};

// Either the reason why the close is no longer due, or the current idle seconds.
struct IdleCloseCheck {
  std::optional<std::string_view> abort_reason;
  std::uint64_t idle = 0;
};

// Re-checks, in this order: still clocked in, same generation, idle at or past `limit`, session
// not another device's.
IdleCloseCheck idle_close_check(std::uint64_t generation, std::uint64_t limit);

// One clock-out attempt for `generation` at idle limit `limit` (seconds): re-check, probe with a
// keep-alive, re-check, clock out (once more after a 401 and a refresh), stop the running task
// unless a new clock-in happened, emit system://native-clocked-out. An error text means the
// attempt failed and may be retried.
Result<IdleCloseOutcome> try_idle_clock_out(AppHandle& app, GuardApi& api,
                                            std::uint64_t generation, std::uint64_t limit);

// ---- the watchdog --------------------------------------------------------------------------

// The watchdog thread's own record; no other thread touches it.
struct WatchdogState {
  std::uint64_t seen_generation = 0;
  bool was_clocked_out = true;
  std::uint64_t keepalive_due_s = 0;  // seconds since start
  std::uint64_t backoff_until_s = 0;  // seconds since start
  bool server_closed_sent = false;
  bool not_ours = false;
  bool episode_handled = false;
  bool window_raised = false;
  std::uint64_t raised_at_ms = 0;  // ms since start
  std::optional<std::string> last_hold_reason;
};

// What a pass needs besides the shared state and the guard clock.
struct WatchdogPorts {
  AppHandle& app;
  GuardApi& api;
  // The clock-out attempt; try_idle_clock_out on `app` and `api` when empty.
  std::function<Result<IdleCloseOutcome>(std::uint64_t generation, std::uint64_t limit)> attempt;
};

// A fresh record for a thread starting now.
WatchdogState new_watchdog_state();
// One pass of the watchdog, without the 5 s sleep that precedes it.
void watchdog_pass(WatchdogState& state, const WatchdogPorts& ports);

// Brings the `main` window forward: unminimise, show, focus, informational attention.
void raise_main_window(AppHandle& app);

// Starts the detached watchdog thread on a copy of `app`; a thread that cannot be started ends
// the program.
void start_auto_clockout(AppHandlePtr app);

}  // namespace qv::desktop
