/*
 * Holds the process-wide attendance and auth state and the idle arithmetic over it. The functions
 * ending in _at get every time and flag as an argument, while the wrappers without the suffix load
 * the shared atomics and the installed clock and pass them in. Input and hook times are on the
 * tick_ms scale, clock-in and presence on the since_start_ms scale, and the two are never
 * subtracted from each other. The auth context has its own lock, which callers of replaced_here
 * and store_refreshed_pair must already hold.
 */
#include "attendance_state.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/file_log.h"
#include "input_hooks.h"
#include "qv/log.h"

namespace qv::desktop {

namespace {

class SystemGuardClock final : public GuardClock {
 public:
  std::uint64_t tick_ms() override { return system_tick_ms(); }
  std::uint64_t since_start_ms() override {
    // process_start: taken by the first caller, never changed afterwards.
    static const auto process_start = std::chrono::steady_clock::now();
    // The static above is initialised before this reading, so even the first call gets a
    // difference that is not negative and can be cast to unsigned.
    auto elapsed = std::chrono::steady_clock::now() - process_start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    // Whole seconds and the remainder are converted apart: 2.3459 s gives 2 * 1000 + 345 = 2345,
    // with the part below a millisecond cut off.
    return static_cast<std::uint64_t>(secs.count()) * 1000 +
           static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  }
  std::uint64_t unix_ms() override { return now_unix_ms(); }
};

SystemGuardClock system_clock;
// Null selects system_clock. The pointer is not owned, so an installed clock must outlive its use.
std::atomic<GuardClock*> installed_clock{nullptr};

constexpr std::string_view kForeignText = "owned by another device — idle clock-out paused";
constexpr std::string_view kOursText = "owned by this device";

}  // namespace

SharedAuthContext& auth_context() {
  static SharedAuthContext shared;
  return shared;
}

GuardClock& guard_clock() {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the dereference.
  GuardClock* c = installed_clock.load();
  return c ? *c : system_clock;
}

void set_guard_clock(GuardClock* clock) { installed_clock.store(clock); }

std::uint64_t ms_since_start() { return guard_clock().since_start_ms(); }

std::string_view hook_state_text(HookState state) {
  switch (state) {
    case HookState::Healthy:
      return "healthy";
    case HookState::Repairing:
      return "repairing";
    case HookState::Failed:
      return "failed";
  }
  return "healthy";
}

// Failed wins over a recent reinstall. A last_reinstall of 0 means none was requested, and one
// later than t counts as 0 ms ago, which still gives Repairing.
HookState hook_state_at(std::uint64_t t, bool missing, std::uint64_t repair_paused_until,
                        std::uint64_t last_reinstall) {
  if (missing || t < repair_paused_until) return HookState::Failed;
  if (last_reinstall != 0) {
    std::uint64_t since = t > last_reinstall ? t - last_reinstall : 0;
    if (since < kHookRepairWindowMs) return HookState::Repairing;
  }
  return HookState::Healthy;
}

std::uint64_t idle_seconds_at(std::uint64_t t, std::uint64_t last_input_tick) {
  // No recorded input, or a tick ahead of t, counts as not idle instead of wrapping to a huge
  // value.
  if (last_input_tick == 0 || t < last_input_tick) return 0;
  return (t - last_input_tick) / 1000;
}

// The cap applies only while the hook is Failed and presence was confirmed at or after the
// clock-in. With idle 900, clock_in 50000, presence 100000 and since_start 400000, the result is
// min(900, 300) = 300.
std::uint64_t idle_capped_by_presence_at(std::uint64_t idle, HookState state,
                                         std::int64_t presence_ms, std::uint64_t clock_in,
                                         std::uint64_t since_start) {
  // The sign is tested before the cast below, because -1 (nothing confirmed) would turn into a
  // huge unsigned time.
  if (state != HookState::Failed || presence_ms < 0) return idle;
  auto presence = static_cast<std::uint64_t>(presence_ms);
  if (presence < clock_in) return idle;
  std::uint64_t since_presence = since_start > presence ? since_start - presence : 0;
  return std::min(idle, since_presence / 1000);
}

ReportedIdle idle_to_report_at(std::uint64_t idle, HookState state, std::int64_t presence_ms,
                               std::uint64_t clock_in, std::uint64_t since_start) {
  std::uint64_t by_presence = idle_capped_by_presence_at(idle, state, presence_ms, clock_in, since_start);
  // Returning before the clock-in cap is enough: a presence that counts is never earlier than the
  // clock-in, so its cap is never the larger one.
  if (by_presence < idle) return {by_presence, "confirmed presence"};
  std::uint64_t since_clock_in = (since_start > clock_in ? since_start - clock_in : 0) / 1000;
  if (since_clock_in < idle) return {since_clock_in, "the clock-in"};
  return {idle, {}};
}

HookState hook_state() {
  return hook_state_at(guard_clock().tick_ms(), hooks_missing.load(),
                       hook_repair_paused_until.load(), last_reinstall_request_tick.load());
}

std::uint64_t idle_seconds() {
  // The stored tick first: a tick taken after it can only be later.
  std::uint64_t last = last_genuine_input_tick.load();
  return idle_seconds_at(guard_clock().tick_ms(), last);
}

ReportedIdle idle_to_report(std::uint64_t idle) {
  return idle_to_report_at(idle, hook_state(), presence_confirmed_ms.load(), clock_in_ms.load(),
                           ms_since_start());
}

std::uint64_t idle_limit_secs(std::uint64_t threshold_secs) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates, since a wrapped sum would turn a huge threshold into a tiny limit.
  return threshold_secs > kMax - kIdleLimitMarginSecs ? kMax
                                                      : threshold_secs + kIdleLimitMarginSecs;
}

std::int64_t suppress_deadline(std::uint64_t now_unix_ms, std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped first so that kMax - now below cannot wrap; the sum then stops at the largest signed
  // value.
  std::uint64_t now = std::min(now_unix_ms, kMax);
  return static_cast<std::int64_t>(ms > kMax - now ? kMax : now + ms);
}

// Only the change from false to true starts a generation, so a repeated true keeps the clock-in
// time. The result tells whether the status changed.
bool set_clock_status(bool clocked) {
  std::lock_guard<std::mutex> hold(clock_lock);
  bool old = clocked_in.exchange(clocked);
  if (!old && clocked) start_clock_in_generation("set_clock_status");
  return old != clocked;
}

// Does not take clock_lock itself, because set_clock_status calls it with that lock held.
std::uint64_t start_clock_in_generation(std::string_view source) {
  std::uint64_t generation = clock_generation.fetch_add(1) + 1;
  clock_in_ms.store(ms_since_start());
  // Drops a confirmation made before this clock-in.
  presence_confirmed_ms.store(-1);
  log::info(kAutoClockoutTarget,
            "[auto_clockout] clocked in — generation {} ({}); idle clock-out grace {}s",
            generation, source, kClockInGraceMs / 1000);
  return generation;
}

bool store_session_foreign(bool foreign, std::string_view source) {
  bool old = session_foreign.exchange(foreign);
  if (old != foreign) {
    log::info(kAutoClockoutTarget, "[auto_clockout] session {} ({})",
              foreign ? kForeignText : kOursText, source);
  }
  return old;
}

void set_session_foreign(bool foreign) { store_session_foreign(foreign, "renderer"); }

// The time is stored only in the Failed state, the one state in which idle_capped_by_presence_at
// uses it.
void confirm_presence() {
  HookState state = hook_state();
  if (state == HookState::Failed) {
    presence_confirmed_ms.store(static_cast<std::int64_t>(ms_since_start()));
    log::info(kAutoClockoutTarget,
              "[auto_clockout] presence confirmed while the input hook is 'failed' — idle "
              "clock-out held {}s, and no close will backdate past now",
              kPresenceHoldSecs);
    return;
  }
  log::debug(kAutoClockoutTarget,
             "[auto_clockout] presence confirmed with hook '{}' — nothing to record",
             hook_state_text(state));
}

void set_active_task(std::optional<std::string> taskId) {
  auto& shared = auth_context();
  std::lock_guard<std::mutex> hold(shared.lock);
  shared.value.taskId = std::move(taskId);
}

bool forget_stopped_task(const std::string& taskId) {
  auto& shared = auth_context();
  std::lock_guard<std::mutex> hold(shared.lock);
  // Compared under the lock, so a different task set in the meantime stays in place.
  if (shared.value.taskId != taskId) return false;
  shared.value.taskId.reset();
  return true;
}

bool replaced_here(const SharedAuthContext& shared, const std::string& refresh_token) {
  // With no refresh token held there is no pair to fall back on, so the history is not consulted.
  if (refresh_token.empty() || shared.value.refreshToken.empty()) return false;
  const auto& r = shared.replaced;
  return std::find(r.begin(), r.end(), refresh_token) != r.end();
}

void store_refreshed_pair(SharedAuthContext& shared, std::string access,
                          std::optional<std::string> refresh) {
  shared.value.accessToken = std::move(access);
  // Without a new refresh token the held one stays current and must not enter the history.
  if (!refresh || *refresh == shared.value.refreshToken) return;
  auto& r = shared.replaced;
  // The old token is moved out before the assignment below overwrites it. Holding T1 and receiving
  // T2 leaves T1 in the history and T2 held.
  if (!shared.value.refreshToken.empty()) r.push_back(std::move(shared.value.refreshToken));
  // The oldest entry sits in front and goes first.
  if (r.size() > kReplacedRefreshTokens) r.erase(r.begin());
  shared.value.refreshToken = std::move(*refresh);
}

void set_auth_context(std::string apiBase, std::string accessToken, std::string refreshToken,
                      std::string tenantId, std::string appVersion) {
  auto& shared = auth_context();
  std::lock_guard<std::mutex> hold(shared.lock);
  shared.value.apiBase = std::move(apiBase);
  shared.value.tenantId = std::move(tenantId);
  shared.value.appVersion = std::move(appVersion);
  // A push still carrying a replaced token is older than the held pair: if T1 was refreshed to T2
  // here, a late push of T1 updates the fields above but leaves both T2 and its access token.
  if (replaced_here(shared, refreshToken)) return;
  // An unknown token, or an empty one, begins a new chain, so the old history no longer applies.
  // This comparison must precede the moves below.
  if (refreshToken != shared.value.refreshToken) shared.replaced.clear();
  shared.value.accessToken = std::move(accessToken);
  shared.value.refreshToken = std::move(refreshToken);
}

// The two locks are taken one after the other, never nested. The installed clock and the input
// hook's ticks and flags keep their values.
void reset_attendance_state_for_tests() {
  {
    std::lock_guard<std::mutex> hold(clock_lock);
    clocked_in.store(false);
    clock_generation.store(0);
  }
  clock_in_ms.store(0);
  presence_confirmed_ms.store(-1);
  session_foreign.store(false);
  idle_threshold_secs.store(600);
  keepalive_secs.store(300);
  idle_clockout_enabled.store(true);
  break_recording.store(false);
  suppress_until_ms.store(0);
  genuine_input_note_logged.store(false);
  auto& shared = auth_context();
  std::lock_guard<std::mutex> hold(shared.lock);
  shared.value = AuthContext{};
  shared.replaced.clear();
}

}  // namespace qv::desktop
