// The input-activity clock of qorva-desktop: when the last genuine (not injected) keyboard or
// mouse input happened, seen through low-level input hooks owned by `hook_thread`, and the repair
// state of those hooks, kept by `hook_health_checker`. On Windows the hooks are WH_KEYBOARD_LL and
// WH_MOUSE_LL; on Linux they are XInput2 raw events on the root window, and events from an XTEST
// device count as injected.
//
// Every value is one atomic word, shared without locks by the hook thread, the health checker,
// the session and power listener, and the readers (watchdog, idle window waker, idle commands).
// HookState and hook_state() are in attendance_state.h; they read the values below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attendance_state.h"

namespace qv::desktop {

inline constexpr std::string_view kWindowsInputTarget = "app_lib::windows_input";

// The private thread message that asks the hook thread to reinstall its hooks (WM_APP + 0x51).
inline constexpr std::uint32_t kWmReinstallHooks = 0x8051;
// Reinstall requests closer together than this are refused.
inline constexpr std::uint64_t kReinstallRateLimitMs = 30'000;
inline constexpr std::uint64_t kHealthCheckPeriodMs = 5'000;
// The system saw input this long after the last hook callback: the pass is a miss.
inline constexpr std::int32_t kHookMissGapMs = 2'000;
// Three repairs within this window that did not help pause repairs for as long again.
inline constexpr std::uint64_t kRepairWindowMs = 600'000;
inline constexpr std::uint64_t kRepairPauseMs = 600'000;
inline constexpr std::size_t kRepairsBeforePause = 3;

// Injected-event flag bits of the hook structures (KBDLLHOOKSTRUCT / MSLLHOOKSTRUCT `flags`).
inline constexpr std::uint32_t kKeyboardInjectedMask = 0x12;  // LLKHF_INJECTED | LOWER_IL
inline constexpr std::uint32_t kMouseInjectedMask = 0x03;     // LLMHF_INJECTED | LOWER_IL

// ---- the input-activity clock (system tick counts in ms; 0 = none) -------------------------

// Last genuine keyboard or mouse event.
inline std::atomic<std::uint64_t> last_genuine_input_tick{0};
// Last hook callback of any kind, injected or not.
inline std::atomic<std::uint64_t> last_hook_event_tick{0};
// A genuine event has arrived since launch (set once, never cleared).
inline std::atomic<bool> genuine_input_seen{false};

// ---- hook repair state ---------------------------------------------------------------------

// The hook thread's identifier (Windows thread id / Linux tid); 0 while it is not running.
inline std::atomic<std::uint32_t> hook_thread_id{0};
// The packed outcome of the latest install (see HookInstallOutcome).
inline std::atomic<std::uint64_t> hook_install_result{0};
// Installs run so far; incremented after hook_install_result is stored.
inline std::atomic<std::uint32_t> hook_install_count{0};
// After the latest install neither hook is in place.
inline std::atomic<bool> hooks_missing{false};
// Repairs are paused (hook state "failed") while the tick count is below this; 0 = no pause.
inline std::atomic<std::uint64_t> hook_repair_paused_until{0};
// When a reinstall was last requested; 0 = never. Claimed by compare-and-exchange.
inline std::atomic<std::uint64_t> last_reinstall_request_tick{0};
// OS error code of a failed priority change of the hook thread, not yet reported; 0 = none.
inline std::atomic<std::uint32_t> hook_priority_error{0};
// Session unlocks and resumes from sleep counted by the session and power listener.
inline std::atomic<std::uint64_t> wake_counter{0};
// The hook thread's loop has ended and the health checker has not started it again yet.
inline std::atomic<bool> hook_thread_stopped{false};
// A refused reinstall request has been logged since the hook thread last started: the refusal
// is written once while the thread is away, not on every request.
inline std::atomic<bool> hook_thread_absence_logged{false};

// ---- the hook path -------------------------------------------------------------------------

// One keyboard or mouse event seen by a hook at tick `now`. Runs for every input event of the
// desktop: no lock, no allocation, at most three stores.
inline void note_input_event(std::uint64_t now, bool injected) noexcept {
  last_hook_event_tick.store(now, std::memory_order_relaxed);
  if (injected) return;
  last_genuine_input_tick.store(now, std::memory_order_relaxed);
  if (!genuine_input_seen.load(std::memory_order_relaxed))
    genuine_input_seen.store(true, std::memory_order_relaxed);
}

// ---- installs ------------------------------------------------------------------------------

enum class InstallReason { Startup = 0, Reinstall = 1 };

// The outcome of one install; packed into hook_install_result (bit 0 reason, bits 1-2 new
// keyboard/mouse hook, bits 3-4 keyboard/mouse hook present, bits 8-31 and 32-55 the low 24 bits
// of the keyboard and mouse error codes).
struct HookInstallOutcome {
  InstallReason reason = InstallReason::Startup;
  bool keyboard_new = false;
  bool mouse_new = false;
  bool keyboard_present = false;
  bool mouse_present = false;
  std::uint32_t keyboard_error = 0;
  std::uint32_t mouse_error = 0;
  bool operator==(const HookInstallOutcome&) const = default;
};
std::uint64_t pack_hook_install(const HookInstallOutcome& outcome);
HookInstallOutcome unpack_hook_install(std::uint64_t packed);

// Publishes an install's outcome: hooks_missing, then hook_install_result, then the count.
void record_hook_install(const HookInstallOutcome& outcome);

// Logs a pending priority error and, when hook_install_count differs from `reported`, the latest
// install outcome; updates `reported`.
void report_hook_status(std::uint32_t& reported);

// The hook thread publishes its identifier once its queue exists (a new episode of refusals
// may be logged after it goes away again).
void hook_thread_started(std::uint32_t thread_id);
// The hook thread's loop has ended and its hooks are gone: the hook state reads "failed" and
// the health checker's next pass starts the thread again.
void hook_thread_ended();

// ---- reinstall requests --------------------------------------------------------------------

// Asks the hook thread to reinstall its hooks; true when the request was posted. Refused while
// the hook thread is not running and within 30,000 ms of any earlier request.
bool request_hook_reinstall(std::string_view reason);
// The same at tick `now`, posting through `post` (returns 0, or the OS error code of the failed
// post).
bool request_hook_reinstall_at(std::string_view reason, std::uint64_t now,
                               const std::function<std::uint32_t(std::uint32_t thread_id)>& post);

// ---- health checker ------------------------------------------------------------------------

struct HealthCheckState {
  std::uint32_t consecutive_misses = 0;  // saturating
  // The system's last-input time at the last repair request, pause start or wake: no repair
  // while the system reports this same time.
  std::optional<std::uint32_t> repair_input_time;
  std::vector<std::uint64_t> repair_history;  // ticks of the successful reinstall requests
  std::uint64_t pause_until = 0;
  std::uint64_t seen_wake_counter = 0;
  std::uint32_t reported_install_count = 0;
  bool pause_notice_due = false;
  bool awaiting_confirmation = false;
};

// What one pass needs of the system.
struct HealthCheckPort {
  // The system's last-input time as a 32-bit tick (GetLastInputInfo), or nullopt on failure.
  std::function<std::optional<std::uint32_t>()> last_input_time;
  std::function<std::uint64_t()> now;  // the system tick count in ms
  std::function<bool(std::string_view reason)> request_reinstall;
  // Starts the hook thread again after its loop ended.
  std::function<void()> restart_hook_thread;
};

// One health-check pass (without the 5 s sleep that precedes it). A hook thread that has ended
// is started again first.
void health_check_pass(HealthCheckState& state, const HealthCheckPort& port);

// ---- start-up ------------------------------------------------------------------------------

// Sets both ticks to now, then starts and detaches `hook_thread` and `hook_health_checker`.
// A thread that cannot be started ends the program.
void start_input_hooks();

// Starts `body` on a new detached thread; a thread that cannot be started ends the program
// (the background threads of the agent are not optional).
void spawn_detached_or_abort(std::function<void()> body);

// ---- OS back end (input_hooks_win.cpp / input_hooks_linux.cpp) -------------------------

// The system tick count in ms, the clock of every tick above.
std::uint64_t system_tick_ms();
// The system's last input time as a 32-bit tick, or nullopt when it cannot be read.
std::optional<std::uint32_t> system_last_input_time();
// Posts kWmReinstallHooks to the hook thread; 0 or the OS error code.
std::uint32_t post_hook_reinstall(std::uint32_t thread_id);
// The body of `hook_thread`: installs the hooks and serves them until its loop fails.
void hook_thread_main();
#ifndef _WIN32
// The hook thread's request queue on Linux, opened when the thread starts and closed when it
// ends: the descriptor, or -1 (errno set).
int open_hook_queue();
void close_hook_queue();
#endif

}  // namespace qv::desktop
