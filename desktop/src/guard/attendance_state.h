// The attendance state shared by the threads of qorva-desktop: whether the employee is clocked
// in, under which clock-in generation and since when, whether the open session belongs to
// another device, the workspace's idle policy, and how the native side authenticates to the
// service. The command table writes it (main thread); the watchdog, the idle clock-out attempt
// and the idle window waker read it from their own threads.
//
// Every value is one word read and written atomically with sequentially consistent operations.
// Where the old value decides something (a log line, a change test) the write is an exchange.
// `clock_lock` makes `clocked_in` and `clock_generation` change together; the auth context has
// its own mutex and is only ever copied out, never held across a network call. The two locks are
// never held together; a log line may be written while `clock_lock` is held (the logger's lock is
// always the innermost).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

inline constexpr std::string_view kAutoClockoutTarget = "app_lib::auto_clockout";

// The grace after a clock-in during which the watchdog never clocks out, and the margin past the
// idle threshold at which the native side acts (the web interface acts at the threshold itself).
inline constexpr std::uint64_t kClockInGraceMs = 120'000;
inline constexpr std::uint64_t kIdleLimitMarginSecs = 120;
// How long a presence confirmation holds the idle clock-out while the hooks are blind.
inline constexpr std::uint64_t kPresenceHoldSecs = 600;
// A hook reinstall requested less than this long ago makes the hook state "repairing".
inline constexpr std::uint64_t kHookRepairWindowMs = 30'000;

// ---- the attendance state ------------------------------------------------------------------

// The agent believes the employee is clocked in. Changed only under `clock_lock`.
inline std::atomic<bool> clocked_in{false};
// Clock-ins seen in this run (1 after the first); only start_clock_in_generation adds to it.
inline std::atomic<std::uint64_t> clock_generation{0};
// When the current generation started, in ms since process_start.
inline std::atomic<std::uint64_t> clock_in_ms{0};
// When the employee last confirmed presence while the hooks were blind, in ms since
// process_start; -1 = no confirmation in the current generation.
inline std::atomic<std::int64_t> presence_confirmed_ms{-1};
// The open session on the server belongs to another device: the idle clock-out stands down.
inline std::atomic<bool> session_foreign{false};
// The workspace's idle threshold in seconds (0 is never stored).
inline std::atomic<std::uint64_t> idle_threshold_secs{600};
// Seconds between successful keep-alives, 60..900.
inline std::atomic<std::uint64_t> keepalive_secs{300};
// The workspace allows the automatic idle clock-out.
inline std::atomic<bool> idle_clockout_enabled{true};
// The workspace records inactivity as breaks; nothing here acts on it.
inline std::atomic<bool> break_recording{false};
// The native idle clock-out is held until this Unix-ms time (the idle warning is on screen).
inline std::atomic<std::int64_t> suppress_until_ms{0};
// The once-per-run note about keep-alives without idleSeconds has been written.
inline std::atomic<bool> genuine_input_note_logged{false};

// Serialises every transition of `clocked_in` with the generation start that belongs to it.
// Guards no data of its own.
inline std::mutex clock_lock;

// ---- authentication context ----------------------------------------------------------------

// What the web interface hands over for the native REST calls. An empty apiBase or refreshToken
// means there is no context.
struct AuthContext {
  std::string apiBase;
  std::string accessToken;
  std::string refreshToken;
  std::string tenantId;
  std::string appVersion;
  std::optional<std::string> taskId;  // the task whose timer runs (a plain or "project:" id)
};

// The process-wide context behind its own mutex, created empty on first use. The page and the
// native side hold one pair of tokens: a native refresh stores its pair here and remembers the
// refresh token it replaced, so that a push or a refresh of the page that still carries a
// replaced token is met with the newer pair instead of undoing it.
struct SharedAuthContext {
  std::mutex lock;
  AuthContext value;
  // The refresh tokens that refreshes made here replaced since the context last took a pair of
  // its own (a sign-in, a sign-out, the page's own refresh), oldest first; at most
  // kReplacedRefreshTokens are kept. Guarded by `lock`.
  std::vector<std::string> replaced;
  // One token refresh at a time, the watchdog's and the page's: held across the request, and
  // always taken before `lock`.
  std::mutex refresh;
};
SharedAuthContext& auth_context();
inline constexpr std::size_t kReplacedRefreshTokens = 64;

// Under `shared.lock`: whether `refresh_token` is one that a refresh made here replaced.
bool replaced_here(const SharedAuthContext& shared, const std::string& refresh_token);
// Under `shared.lock`: stores a refreshed pair (without `refresh` the refresh token stays) and
// remembers the refresh token it replaced.
void store_refreshed_pair(SharedAuthContext& shared, std::string access,
                          std::optional<std::string> refresh);

// ---- clocks --------------------------------------------------------------------------------

// The three clocks the guard reads. The process uses the system's; tests install a fake.
class GuardClock {
 public:
  virtual ~GuardClock() = default;
  // The system tick count in ms: the clock of the input hooks' ticks.
  virtual std::uint64_t tick_ms() = 0;
  // Milliseconds since process_start (creating it on first use).
  virtual std::uint64_t since_start_ms() = 0;
  // Wall clock in Unix ms (0 before 1970).
  virtual std::uint64_t unix_ms() = 0;
};
GuardClock& guard_clock();
// Installs `clock` for the whole process (nullptr restores the system clocks). For tests.
void set_guard_clock(GuardClock* clock);

// Milliseconds since process_start, a monotonic instant taken the first time anyone asks.
std::uint64_t ms_since_start();

// ---- shared rules --------------------------------------------------------------------------

enum class HookState { Healthy, Repairing, Failed };
std::string_view hook_state_text(HookState state);  // "healthy", "repairing", "failed"

// The health of the input hooks at tick `t`, from the hook values of input_hooks.h.
HookState hook_state_at(std::uint64_t t, bool hooks_missing, std::uint64_t repair_paused_until,
                        std::uint64_t last_reinstall_request_tick);
// Whole seconds since `last_input_tick` at tick `t`; 0 without a tick or when it lies ahead.
std::uint64_t idle_seconds_at(std::uint64_t t, std::uint64_t last_input_tick);

// The idle seconds to report to the server: while the hooks are blind and the employee confirmed
// presence during this clock-in, at most the seconds since that confirmation, so that no
// clock-out or keep-alive is backdated past it.
std::uint64_t idle_capped_by_presence_at(std::uint64_t idle, HookState state,
                                         std::int64_t presence_ms, std::uint64_t clock_in,
                                         std::uint64_t since_start);

// The idle seconds a keep-alive or a clock-out sends: capped by presence as above, and never
// reaching back before the current clock-in at `clock_in`, whatever the last input before it.
struct ReportedIdle {
  std::uint64_t seconds;
  std::string_view cap;  // what shortened it: "confirmed presence", "the clock-in", or empty
};
ReportedIdle idle_to_report_at(std::uint64_t idle, HookState state, std::int64_t presence_ms,
                               std::uint64_t clock_in, std::uint64_t since_start);

// The same rules on the live values and the guard clock.
HookState hook_state();
std::uint64_t idle_seconds();
ReportedIdle idle_to_report(std::uint64_t idle);

// The watchdog's idle limit: the threshold plus 120 s, saturating (a huge threshold never wraps
// round to a small limit).
std::uint64_t idle_limit_secs(std::uint64_t threshold_secs);
// The suppression deadline `now` + `ms`, saturating at the largest Unix-ms value.
std::int64_t suppress_deadline(std::uint64_t now_unix_ms, std::uint64_t ms);

// ---- setters (command bodies; none can fail) -----------------------------------------------

// Sets the clocked-in flag under clock_lock; a false→true change starts a new generation.
// Returns whether the flag changed.
bool set_clock_status(bool clocked);
// Starts a clock-in generation: generation + 1, clock_in_ms = now, presence cleared, logged.
// Callers hold clock_lock. `source` is "set_clock_status" or "watchdog".
std::uint64_t start_clock_in_generation(std::string_view source);
// The web interface's word on whether the open session belongs to another device.
void set_session_foreign(bool foreign);
// Exchanges session_foreign with `foreign` and logs a change with `source`. Returns the old value.
bool store_session_foreign(bool foreign, std::string_view source);
// The employee answered the presence check; recorded only while the hooks are "failed".
void confirm_presence();
// The task whose timer runs; nullopt when none.
void set_active_task(std::optional<std::string> taskId);
// The timer of `taskId` has been stopped: the context no longer names it, unless the web
// interface has named another task since. Returns whether it was forgotten.
bool forget_stopped_task(const std::string& taskId);
// Replaces the five texts of the auth context (taskId is kept). A pair whose refresh token a
// refresh made here has replaced is older than the one held: the held tokens stay.
void set_auth_context(std::string apiBase, std::string accessToken, std::string refreshToken,
                      std::string tenantId, std::string appVersion);

// Puts every value above back to its initial state. For tests.
void reset_attendance_state_for_tests();

}  // namespace qv::desktop
