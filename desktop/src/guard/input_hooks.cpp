// The portable half of the input hooks: install bookkeeping and its report, the rate-limited
// reinstall request, the health checker and the start of both threads.
#include "input_hooks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "qv/log.h"

namespace qv::desktop {

namespace {

constexpr std::uint64_t kErrorBits = 0xFF'FFFF;

std::string_view reason_word(InstallReason reason) {
  return reason == InstallReason::Startup ? "startup" : "reinstall";
}

}  // namespace

std::uint64_t pack_hook_install(const HookInstallOutcome& o) {
  std::uint64_t v = 0;
  if (o.reason == InstallReason::Reinstall) v |= 1u << 0;
  if (o.keyboard_new) v |= 1u << 1;
  if (o.mouse_new) v |= 1u << 2;
  if (o.keyboard_present) v |= 1u << 3;
  if (o.mouse_present) v |= 1u << 4;
  v |= (static_cast<std::uint64_t>(o.keyboard_error) & kErrorBits) << 8;
  v |= (static_cast<std::uint64_t>(o.mouse_error) & kErrorBits) << 32;
  return v;
}

HookInstallOutcome unpack_hook_install(std::uint64_t v) {
  HookInstallOutcome o;
  o.reason = (v & 1u) ? InstallReason::Reinstall : InstallReason::Startup;
  o.keyboard_new = (v >> 1) & 1u;
  o.mouse_new = (v >> 2) & 1u;
  o.keyboard_present = (v >> 3) & 1u;
  o.mouse_present = (v >> 4) & 1u;
  o.keyboard_error = static_cast<std::uint32_t>((v >> 8) & kErrorBits);
  o.mouse_error = static_cast<std::uint32_t>((v >> 32) & kErrorBits);
  return o;
}

void record_hook_install(const HookInstallOutcome& outcome) {
  hooks_missing.store(!outcome.keyboard_present && !outcome.mouse_present);
  hook_install_result.store(pack_hook_install(outcome));
  hook_install_count.fetch_add(1);
}

void report_hook_status(std::uint32_t& reported) {
  if (std::uint32_t err = hook_priority_error.exchange(0); err != 0)
    log::warn(kWindowsInputTarget, "[windows_input] SetThreadPriority failed on the hook thread (err {})",
              err);

  std::uint32_t count = hook_install_count.load();
  if (count == reported) return;
  reported = count;
  HookInstallOutcome o = unpack_hook_install(hook_install_result.load());
  std::string_view reason = reason_word(o.reason);

  if (o.keyboard_new && o.mouse_new) {
    log::info(kWindowsInputTarget, "[windows_input] {}: genuine-input idle hooks installed", reason);
  } else if (o.keyboard_new) {
    log::error(kWindowsInputTarget,
               "[windows_input] {}: mouse hook install failed (err {}); keyboard hook installed{}",
               reason, o.mouse_error,
               o.mouse_present ? ", keeping the previous mouse hook" : ", no mouse hook");
  } else if (o.mouse_new) {
    log::error(kWindowsInputTarget,
               "[windows_input] {}: keyboard hook install failed (err {}); mouse hook installed{}",
               reason, o.keyboard_error,
               o.keyboard_present ? ", keeping the previous keyboard hook" : ", no keyboard hook");
  } else {
    log::error(kWindowsInputTarget,
               "[windows_input] {}: failed to install input hooks (keyboard err {}, mouse err {}); {}",
               reason, o.keyboard_error, o.mouse_error,
               (o.keyboard_present || o.mouse_present) ? "keeping the previous hooks"
                                                       : "no hooks — idle detection degraded");
  }
}

void hook_thread_started(std::uint32_t thread_id) {
  hook_thread_absence_logged.store(false);
  hook_thread_id.store(thread_id);
}

void hook_thread_ended() {
  hook_thread_id.store(0);
  hooks_missing.store(true);
  log::error(kWindowsInputTarget,
             "[windows_input] hook thread stopped — no input hooks, hookState=failed");
  hook_thread_stopped.store(true);
}

bool request_hook_reinstall_at(std::string_view reason, std::uint64_t now,
                               const std::function<std::uint32_t(std::uint32_t)>& post) {
  std::uint32_t thread = hook_thread_id.load();
  if (thread == 0) {
    if (!hook_thread_absence_logged.exchange(true))
      log::warn(kWindowsInputTarget,
                "[windows_input] reinstall requested ({}) but the hook thread is not running",
                reason);
    return false;
  }
  std::uint64_t last = last_reinstall_request_tick.load();
  if (last != 0 && now >= last && now - last < kReinstallRateLimitMs) {
    log::info(kWindowsInputTarget, "[windows_input] reinstall request ({}) rate-limited", reason);
    return false;
  }
  if (!last_reinstall_request_tick.compare_exchange_strong(last, now)) return false;

  if (std::uint32_t err = post(thread); err != 0) {
    std::uint64_t claimed = now;
    last_reinstall_request_tick.compare_exchange_strong(claimed, last);
    log::warn(kWindowsInputTarget,
              "[windows_input] PostThreadMessageW failed (err {}); reinstall ({}) not requested", err,
              reason);
    return false;
  }
  log::info(kWindowsInputTarget, "[windows_input] hook reinstall requested ({})", reason);
  return true;
}

bool request_hook_reinstall(std::string_view reason) {
  return request_hook_reinstall_at(reason, system_tick_ms(), post_hook_reinstall);
}

void health_check_pass(HealthCheckState& s, const HealthCheckPort& port) {
  report_hook_status(s.reported_install_count);

  if (port.restart_hook_thread && hook_thread_stopped.exchange(false)) {
    log::info(kWindowsInputTarget, "[windows_input] starting the hook thread again");
    port.restart_hook_thread();
  }

  std::optional<std::uint32_t> input = port.last_input_time();
  if (!input) return;
  std::uint32_t dw_time = *input;

  if (std::uint64_t wakes = wake_counter.load(); wakes != s.seen_wake_counter) {
    s.repair_history.clear();
    s.repair_input_time = dw_time;
    s.pause_until = 0;
    s.consecutive_misses = 0;
    hook_repair_paused_until.store(0);
    s.awaiting_confirmation = true;
    s.seen_wake_counter = wakes;
  }

  std::uint64_t now = port.now();
  if (now < s.pause_until) {
    s.consecutive_misses = 0;
    return;
  }

  auto gap = static_cast<std::int32_t>(
      dw_time - static_cast<std::uint32_t>(last_hook_event_tick.load()));

  enum class Verdict { Healthy, CountOnly, Repair, Pause } verdict;
  if (gap < kHookMissGapMs) {
    verdict = Verdict::Healthy;
    s.consecutive_misses = 0;
  } else {
    if (s.consecutive_misses != std::numeric_limits<std::uint32_t>::max()) ++s.consecutive_misses;
    std::uint64_t last_request = last_reinstall_request_tick.load();
    bool recent_request =
        last_request != 0 && now >= last_request && now - last_request < kReinstallRateLimitMs;
    if (s.consecutive_misses < 2 || s.repair_input_time == dw_time || recent_request) {
      verdict = Verdict::CountOnly;
    } else {
      std::erase_if(s.repair_history,
                    [now](std::uint64_t t) { return now >= t && now - t >= kRepairWindowMs; });
      if (s.repair_history.size() >= kRepairsBeforePause) {
        s.repair_history.clear();
        s.pause_until = now + kRepairPauseMs;
        s.consecutive_misses = 0;
        s.repair_input_time = dw_time;
        verdict = Verdict::Pause;
      } else {
        verdict = Verdict::Repair;
      }
    }
  }

  if (s.pause_notice_due) {
    log::info(kWindowsInputTarget, "[windows_input] hook repair pause over — health checks resumed");
    s.pause_notice_due = false;
  }

  switch (verdict) {
    case Verdict::Healthy:
      if (s.awaiting_confirmation)
        log::info(kWindowsInputTarget, "[windows_input] hook callbacks confirmed after reinstall");
      s.awaiting_confirmation = false;
      break;
    case Verdict::CountOnly:
      break;
    case Verdict::Repair:
      if (port.request_reinstall(
              fmt::format("health check: OS saw input {} ms after the last hook callback", gap))) {
        s.repair_history.push_back(now);
        s.repair_input_time = dw_time;
        s.consecutive_misses = 0;
        s.awaiting_confirmation = true;
      }
      break;
    case Verdict::Pause:
      hook_repair_paused_until.store(s.pause_until);
      s.pause_notice_due = true;
      s.awaiting_confirmation = false;
      log::error(kWindowsInputTarget,
                 "[windows_input] {} hook reinstalls in 10 min did not restore callbacks (likely an "
                 "elevated foreground window) — pausing repairs for 10 min, hookState=failed",
                 kRepairsBeforePause);
      break;
  }
}

namespace {

void hook_health_checker(std::uint64_t seen_wakes) {
  HealthCheckState state;
  state.seen_wake_counter = seen_wakes;
  HealthCheckPort port{system_last_input_time, system_tick_ms, request_hook_reinstall,
                       [] { spawn_detached_or_abort(hook_thread_main); }};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kHealthCheckPeriodMs));
    health_check_pass(state, port);
  }
}

}  // namespace

void spawn_detached_or_abort(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

void start_input_hooks() {
  std::uint64_t now = system_tick_ms();
  last_genuine_input_tick.store(now);
  last_hook_event_tick.store(now);
  spawn_detached_or_abort(hook_thread_main);
  std::uint64_t wakes = wake_counter.load();
  spawn_detached_or_abort([wakes] { hook_health_checker(wakes); });
}

}  // namespace qv::desktop
