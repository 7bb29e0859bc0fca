/*
 * Carries out the idle clock-out: each pass reads the clocked-in flag with its generation, sends a
 * keep-alive if one is due, measures the idle time and walks down a chain of holding reasons. Only
 * when none applies does it run an attempt, whose outcome goes back into the WatchdogState and
 * steers later passes. An attempt spends time in network calls, so it compares the generation and
 * the idle time again before it sends a clock-out. The WatchdogState belongs to one thread and
 * needs no lock, whereas the attendance state can change between two reads.
 */
#include "auto_clockout.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/agent_id.h"
#include "app/file_log.h"
#include "input_hooks.h"
#include "qv/log.h"

namespace qv::desktop {

namespace {

using Kind = IdleCloseOutcome::Kind;

// Below this idle time the employee counts as active and the idle episode ends.
constexpr std::uint64_t kEpisodeStartSecs = 10;
constexpr std::uint64_t kKeepAliveRetrySecs = 60;
constexpr std::uint64_t kBackoffSecs = 30;
// At 5 s a pass, the raised window has about 18 passes in which input can arrive.
constexpr std::uint64_t kRaiseWaitMs = 90'000;
constexpr std::uint64_t kPresenceHoldMs = kPresenceHoldSecs * 1000;

// The ordinary reasons of a pass; `hold` keeps these two out of the log.
constexpr std::string_view kHoldHandled = "already handled this idle episode";
constexpr std::string_view kHoldBelow = "below threshold";

// Keeps a flag the server left out apart from one it sent as false; only flags that are present
// are acted on.
std::string flag_text(std::optional<bool> flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

std::string idle_sent_text(std::optional<std::uint64_t> idle) {
  return idle ? fmt::format("{}s", *idle) : std::string("omitted");
}

// "keep-alive ok …" or "pre-close probe …": what a keep-alive reply said, flags as options.
void log_keep_alive_reply(std::string_view what, std::uint64_t generation,
                          const KeepAliveReply& reply) {
  log::info(kAutoClockoutTarget, "[auto_clockout] {} gen={} idle={} clockedIn={} ownedElsewhere={}",
            what, generation, idle_sent_text(reply.idleSecondsSent), flag_text(reply.clockedIn),
            flag_text(reply.ownedElsewhere));
}

// Clamps at 0, since `b` may have been read later than `a`: 1000 - 1005 gives 0, where a wrapped
// value would look like a very long wait already over.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t seconds_since_start() { return ms_since_start() / 1000; }

OrderedJson empty_object() { return OrderedJson::object(); }

// Clears clocked_in after an automatic close, unless a newer clock-in has taken over.
void clear_clocked_in_if(std::uint64_t generation) {
  // The lock makes the comparison and the store one step. If an attempt for generation 3 ends
  // after a clock-in has started generation 4, the flag stays set.
  std::lock_guard<std::mutex> hold(clock_lock);
  if (clock_generation.load() == generation) clocked_in.store(false);
}

// Forgets what belongs to one idle stretch. The keep-alive time, the back-off and
// server_closed_sent outlast it, so a touch of the mouse neither triggers a keep-alive nor cuts a
// back-off short.
void reset_episode(WatchdogState& s) {
  s.window_raised = false;
  s.not_ours = false;
  s.episode_handled = false;
  s.last_hold_reason.reset();
}

// The zero deadlines have already passed, so a new generation sends its first keep-alive in the
// same pass, and it may report a closed session once again.
void reset_generation(WatchdogState& s, std::uint64_t generation) {
  s.keepalive_due_s = 0;
  s.backoff_until_s = 0;
  s.server_closed_sent = false;
  s.not_ours = false;
  s.episode_handled = false;
  s.window_raised = false;
  s.last_hold_reason.reset();
  s.seen_generation = generation;
}

void hold(WatchdogState& s, std::string_view reason, std::uint64_t idle, std::uint64_t limit,
          std::uint64_t generation) {
  bool quiet = reason == kHoldHandled || reason == kHoldBelow;
  if (!quiet && s.last_hold_reason != reason) {
    log::info(kAutoClockoutTarget, "[auto_clockout] idle {}s ≥ {}s but holding: {} (gen={})",
              idle, limit, reason, generation);
  }
  // Quiet reasons are stored too, so a logged reason that comes back after one of them is logged
  // again.
  s.last_hold_reason = std::string(reason);
}

// Both ways out set the next due time, counted from the end of the request. A failure leaves the
// ownership and server-closed flags as they were.
void send_keep_alive(WatchdogState& s, const WatchdogPorts& p, std::uint64_t generation) {
  auto reply = p.api.keep_alive();
  if (!reply.ok()) {
    log::warn(kAutoClockoutTarget, "[auto_clockout] keep-alive failed gen={}, retry in {}s: {}",
              generation, kKeepAliveRetrySecs, reply.error());
    s.keepalive_due_s = seconds_since_start() + kKeepAliveRetrySecs;
    return;
  }
  log_keep_alive_reply("keep-alive ok", generation, *reply);
  if (reply->ownedElsewhere) {
    store_session_foreign(*reply->ownedElsewhere, "keep-alive");
    if (!*reply->ownedElsewhere) {
      // An episode that was set aside only because the session was foreign is opened again once
      // the server says it is ours; one handled for another reason stays handled.
      if (s.not_ours) s.episode_handled = false;
      s.not_ours = false;
    }
  }
  // An absent clockedIn does not equal false, so only an explicit "no" counts. The event goes out
  // once per generation, and clocked_in is left unchanged here.
  if (reply->clockedIn == false && !s.server_closed_sent) {
    log::warn(kAutoClockoutTarget,
              "[auto_clockout] server reports no open session (gen={}) — notifying renderer",
              generation);
    p.app.emit(kEventServerClosed, empty_object());
    s.server_closed_sent = true;
  }
  s.keepalive_due_s = seconds_since_start() + keepalive_secs.load();
}

// Decides what later passes do: episode_handled stops further attempts until input or a new
// generation, while leaving it false lets them go on.
void act_on_attempt(WatchdogState& s, const WatchdogPorts& p, std::uint64_t generation,
                    const Result<IdleCloseOutcome>& result) {
  // Makes the next hold log its reason even if it is the same as before the attempt.
  s.last_hold_reason.reset();
  if (!result.ok()) {
    log::warn(kAutoClockoutTarget, "[auto_clockout] attempt failed, will retry: {}",
              result.error());
    s.backoff_until_s = seconds_since_start() + kBackoffSecs;
    s.episode_handled = false;
    return;
  }
  const IdleCloseOutcome& outcome = *result;
  switch (outcome.kind) {
    case Kind::ClockedOut:
      clear_clocked_in_if(generation);
      s.episode_handled = true;
      break;
    case Kind::NoOpenSession:
      log::warn(kAutoClockoutTarget,
                "[auto_clockout] server had no open session at idle clock-out (gen={}) — "
                "standing down",
                generation);
      clear_clocked_in_if(generation);
      s.episode_handled = true;
      // A keep-alive of this generation may have sent the event already.
      if (!s.server_closed_sent) p.app.emit(kEventServerClosed, empty_object());
      s.server_closed_sent = true;
      break;
    case Kind::Aborted:
      log::info(kAutoClockoutTarget,
                "[auto_clockout] clock-out aborted at the last moment: {} (gen={})",
                outcome.detail, generation);
      // There is no back-off here: the next pass measures again and decides afresh.
      s.episode_handled = false;
      break;
    case Kind::NotOurs:
      store_session_foreign(true, outcome.detail);
      log::warn(kAutoClockoutTarget,
                "[auto_clockout] idle clock-out not ours: {} ({}, gen={}) — standing down",
                "SESSION_OWNED_BY_OTHER_DEVICE", outcome.detail, generation);
      p.app.emit(kEventSessionForeign, empty_object());
      // clocked_in stays set, so keep-alives go on, and not_ours lets one of them reopen the
      // episode if the session comes back to this device.
      s.not_ours = true;
      s.episode_handled = true;
      break;
  }
}

}  // namespace

// ---- the attempt ---------------------------------------------------------------------------

IdleCloseCheck idle_close_check(std::uint64_t generation, std::uint64_t limit) {
  // Measured first so that every verdict carries the idle time it was based on; the attempt
  // reports that same value.
  std::uint64_t idle = idle_seconds();
  if (!clocked_in.load()) return {"no longer clocked in", idle};
  if (clock_generation.load() != generation) return {"a new clock-in happened", idle};
  if (idle < limit) return {"user input resumed", idle};
  if (session_foreign.load()) return {"session owned by another device", idle};
  return {std::nullopt, idle};
}

Result<IdleCloseOutcome> try_idle_clock_out(AppHandle& app, GuardApi& api,
                                            std::uint64_t generation, std::uint64_t limit) {
  auto aborted = [](const IdleCloseCheck& check) {
    return IdleCloseOutcome{Kind::Aborted, std::string(*check.abort_reason)};
  };

  // 1. The close must still be due.
  IdleCloseCheck check = idle_close_check(generation, limit);
  if (check.abort_reason) return aborted(check);

  // 2. Pre-close probe: is the session still open, and still this device's?
  auto probe = api.keep_alive();
  // A failed probe does not stop the close, because the clock-out reply can itself say that no
  // session is open or that another device owns it.
  if (!probe.ok()) {
    log::warn(kAutoClockoutTarget,
              "[auto_clockout] pre-close probe failed (gen={}), clocking out anyway: {}",
              generation, probe.error());
  } else {
    log_keep_alive_reply("pre-close probe", generation, *probe);
    if (probe->ownedElsewhere) {
      store_session_foreign(*probe->ownedElsewhere, "pre-close probe");
      if (*probe->ownedElsewhere) return IdleCloseOutcome{Kind::NotOurs, "pre-close probe"};
    }
    if (probe->clockedIn == false) return IdleCloseOutcome{Kind::NoOpenSession, {}};
  }

  // 3. A valid token (the probe has normally stored a refreshed one already).
  auto auth = api.current_auth();
  if (!auth.ok()) return err(auth.error());
  // A separate copy, because a refresh below replaces the token while `auth` keeps the old one.
  std::string token = auth->token;

  // 4. Input or a new clock-in may have arrived during the probe.
  check = idle_close_check(generation, limit);
  if (check.abort_reason) return aborted(check);

  // 5-7. Clock out with the idle time, capped by the clock-in and a presence confirmation.
  ReportedIdle reported = idle_to_report(check.idle);
  std::uint64_t sent = reported.seconds;
  std::string cap_note =
      reported.cap.empty() ? std::string()
                           : fmt::format(" (capped from {}s by {})", check.idle, reported.cap);
  // The threshold logged is the limit passed in, which for the watchdog includes the margin: a
  // workspace threshold of 600 s shows as 720 s.
  log::info(kAutoClockoutTarget,
            "[auto_clockout] POST clock-out gen={} idle={}s{} threshold={}s hook={} agent={} "
            "version={}",
            generation, sent, cap_note, limit, hook_state_text(hook_state()), current_agent_id(),
            auth->appVersion);
  ClockOutReply reply = api.post_clock_out(*auth, token, sent);

  // 8. One refresh after a 401, re-checking the close before the second request.
  if (reply.kind == ClockOutReply::Kind::Unauthorized) {
    auto fresh = api.refresh_access_token(*auth);
    if (!fresh.ok()) return err(fresh.error());
    token = std::move(fresh).value();
    check = idle_close_check(generation, limit);
    if (check.abort_reason) return aborted(check);
    // The idle time has grown during the first request and the refresh, so it is worked out again;
    // the event below uses this value too.
    sent = idle_to_report(check.idle).seconds;
    reply = api.post_clock_out(*auth, token, sent);
  }

  // 9. The final reply.
  switch (reply.kind) {
    case ClockOutReply::Kind::NotClockedIn:
      return IdleCloseOutcome{Kind::NoOpenSession, {}};
    case ClockOutReply::Kind::OwnedByOtherDevice:
      return IdleCloseOutcome{Kind::NotOurs, "clock-out 409"};
    case ClockOutReply::Kind::Unauthorized:
      return err("clock-out unauthorized after refresh");
    case ClockOutReply::Kind::Failed:
      return err(reply.failure);
    // Only this case goes on, so the task is stopped and the event sent only after the server has
    // confirmed the close.
    case ClockOutReply::Kind::Closed:
      break;
  }

  // 10. Stop the running task, unless the employee has clocked in again meanwhile.
  std::optional<std::string> stopped;
  if (auth->taskId) {
    if (clock_generation.load() == generation) {
      // The task counts as stopped even when the request failed: the web interface clears its
      // running timer on the event either way, and the event names the task so that the
      // automatic clock-in can start it again. The failure is only logged.
      if (Status stop = api.stop_running_task(*auth, token, *auth->taskId); !stop.ok()) {
        log::warn(kAutoClockoutTarget,
                  "[auto_clockout] stopping task {} after the close failed: {}", *auth->taskId,
                  stop.error());
      }
      stopped = auth->taskId;
      // The context no longer names it, so a later close does not stop it again (refused) and
      // name it to the automatic clock-in, which would start a task nobody ran.
      forget_stopped_task(*stopped);
    } else {
      log::info(kAutoClockoutTarget,
                "[auto_clockout] new clock-in after the close (gen={}) — leaving the running "
                "task alone",
                generation);
    }
  }

  // 11-13. Tell the web interface when the employee is taken to have stopped.
  constexpr auto kMaxBackMs = std::numeric_limits<std::int64_t>::max() / 1000;
  // Seconds too large to multiply by 1000 in a signed 64-bit value are clamped instead of
  // overflowing.
  std::int64_t back_ms = sent > static_cast<std::uint64_t>(kMaxBackMs)
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(sent) * 1000;
  auto now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(guard_clock().unix_ms(), std::numeric_limits<std::int64_t>::max()));
  // With 720 s sent at 12:12:00, the employee is taken to have stopped at 12:00:00.
  std::string clocked_out_at = format_iso_utc(now - back_ms);
  log::info(kAutoClockoutTarget,
            "[auto_clockout] native clock-out done, gen={} idle={}s (from {}) stopped_task={}",
            generation, sent, clocked_out_at, stopped.value_or("-"));
  OrderedJson payload = OrderedJson::object();
  payload["clockedOutAt"] = clocked_out_at;
  // Null when no task was running or when a new clock-in kept it running.
  payload["stoppedTaskId"] = stopped ? OrderedJson(*stopped) : OrderedJson(nullptr);
  app.emit(kEventNativeClockedOut, payload);
  return IdleCloseOutcome{Kind::ClockedOut, {}};
}

// ---- the watchdog --------------------------------------------------------------------------

WatchdogState new_watchdog_state() {
  WatchdogState s;
  // Together with was_clocked_out starting as true, this catches a clock-in older than the thread:
  // with generation 1 already running, the first pass finds 1 == 1 and starts generation 2.
  s.seen_generation = clock_generation.load();
  return s;
}

void raise_main_window(AppHandle& app) {
  if (!app.has_window(kMainWindow)) return;
  (void)app.window_unminimize(kMainWindow);
  (void)app.window_show(kMainWindow);
  (void)app.window_set_focus(kMainWindow);
  (void)app.window_request_attention(kMainWindow, Attention::Informational);
}

void watchdog_pass(WatchdogState& s, const WatchdogPorts& p) {
  // The clocked-in flag and its generation, read together.
  bool in = false;
  std::uint64_t generation = 0;
  {
    // Held for the generation start as well, as that function requires, and released before the
    // keep-alive goes to the network.
    std::lock_guard<std::mutex> hold_clock(clock_lock);
    in = clocked_in.load();
    generation = clock_generation.load();
    // Clocked in without a generation start of its own (already clocked in when the thread
    // read the generation): start one here.
    if (s.was_clocked_out && in && generation == s.seen_generation) {
      generation = start_clock_in_generation("watchdog");
    }
  }
  if (generation != s.seen_generation) reset_generation(s, generation);
  if (!in) {
    reset_episode(s);
    s.was_clocked_out = true;
    return;
  }
  s.was_clocked_out = false;

  // Comes before the holding reasons so that the session is kept alive through all of them, and so
  // that a change of ownership in the reply counts in this same pass.
  if (seconds_since_start() >= s.keepalive_due_s) send_keep_alive(s, p, generation);

  // Measure.
  GuardClock& clock = guard_clock();
  // One tick serves both the idle time and the hook state, so they describe the same moment.
  std::uint64_t tick = clock.tick_ms();
  std::uint64_t idle = idle_seconds_at(tick, last_genuine_input_tick.load());
  std::uint64_t limit = idle_limit_secs(idle_threshold_secs.load());
  HookState state = hook_state_at(tick, hooks_missing.load(), hook_repair_paused_until.load(),
                                  last_reinstall_request_tick.load());
  bool failed = state == HookState::Failed;
  // Once the hooks recover, a later failure raises the window again and gets its full wait.
  if (!failed) s.window_raised = false;
  std::uint64_t since_start = clock.since_start_ms();
  std::uint64_t now_s = since_start / 1000;
  std::uint64_t clock_in = clock_in_ms.load();
  std::int64_t presence = presence_confirmed_ms.load();
  // The sign is tested first because -1 would turn into a huge unsigned value and pass as recent.
  bool presence_here = presence >= 0 && static_cast<std::uint64_t>(presence) >= clock_in;
  std::uint64_t since_presence =
      presence >= 0 ? saturating_sub(since_start, static_cast<std::uint64_t>(presence)) : 0;

  // Decide: the first holding reason that applies wins.
  if (idle < kEpisodeStartSecs) {
    reset_episode(s);
    return;
  }
  if (s.episode_handled) return hold(s, kHoldHandled, idle, limit, generation);
  if (idle < limit) return hold(s, kHoldBelow, idle, limit, generation);
  // The holds from here on leave episode_handled false, so an attempt follows as soon as the
  // reason goes away.
  if (saturating_sub(since_start, clock_in) < kClockInGraceMs) {
    return hold(s, "clock-in grace", idle, limit, generation);
  }
  if (session_foreign.load()) {
    return hold(s, "session owned by another device", idle, limit, generation);
  }
  if (state == HookState::Repairing) {
    return hold(s, "input hook repair in progress", idle, limit, generation);
  }
  if (failed) {
    // With blind hooks the idle time grows even while the employee works, so a confirmation stands
    // in for input.
    if (presence_here && since_presence < kPresenceHoldMs) {
      return hold(s, "presence confirmed while hooks are blind", idle, limit, generation);
    }
    std::uint64_t since_raise = saturating_sub(since_start, s.raised_at_ms);
    // A confirmation newer than the raise uses that raise up. Raised at 1000 s and confirmed at
    // 1050 s, at 1650 s the confirmation is 600 s old and the raise 650 s, so the window is raised
    // again.
    bool raised_for_this = s.window_raised && (!presence_here || since_presence > since_raise);
    if (!raised_for_this) {
      std::uint64_t raised_at = ms_since_start();
      log::warn(kAutoClockoutTarget,
                "[auto_clockout] idle {}s ≥ {}s but the input hook is in the 'failed' state — "
                "raising the window and waiting {}s for the user before clocking out (gen={})",
                idle, limit, kRaiseWaitMs / 1000, generation);
      raise_main_window(p.app);
      OrderedJson payload = OrderedJson::object();
      payload["idleSeconds"] = idle;
      payload["hookState"] = hook_state_text(HookState::Failed);
      p.app.emit(kEventIdleCheck, payload);
      s.window_raised = true;
      s.raised_at_ms = raised_at;
      s.last_hold_reason.reset();
      return;
    }
    // After 90 s the pass falls through: failed hooks delay the close but do not rule it out.
    if (since_raise < kRaiseWaitMs) {
      return hold(s, "input hook failed — window raised, waiting for the user", idle, limit,
                  generation);
    }
  }
  if (now_s < s.backoff_until_s) {
    return hold(s, "backing off after a failed attempt", idle, limit, generation);
  }
  if (!idle_clockout_enabled.load()) {
    return hold(s, "idle clock-out disabled by policy", idle, limit, generation);
  }
  // The suppression deadline is Unix time, unlike the other waits, which count from process start.
  auto wall = static_cast<std::int64_t>(
      std::min<std::uint64_t>(clock.unix_ms(), std::numeric_limits<std::int64_t>::max()));
  if (wall < suppress_until_ms.load()) {
    return hold(s, "idle warning on screen", idle, limit, generation);
  }

  auto result = p.attempt ? p.attempt(generation, limit)
                          : try_idle_clock_out(p.app, p.api, generation, limit);
  act_on_attempt(s, p, generation, result);
}

void start_auto_clockout(AppHandlePtr app) {
  try {
    std::thread([app = std::move(app)] {
      // Lives on the thread's own stack for as long as the endless loop runs, as does the pointer
      // that `ports` refers to.
      WatchdogState state = new_watchdog_state();
      WatchdogPorts ports{*app, http_client(), {}};
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogPeriodMs));
        watchdog_pass(state, ports);
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace qv::desktop
