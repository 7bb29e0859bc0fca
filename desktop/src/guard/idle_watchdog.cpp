/*
 * Wakes the main window once per idle stretch if it is hidden or minimised. The loop sleeps, then
 * runs a pass on the guard clock's tick, and its `handled` flag carries the once-only rule from
 * pass to pass.
 */
#include "idle_watchdog.h"

#include <chrono>
#include <thread>

#include "app/commands.h"
#include "attendance_state.h"
#include "input_hooks.h"
#include "qv/log.h"

namespace qv::desktop {

void idle_watchdog_pass(AppHandle& app, bool& handled, std::uint64_t now) {
  if (!clocked_in.load()) {
    handled = false;
    return;
  }
  std::uint64_t tick = last_genuine_input_tick.load();
  if (tick == 0) {
    handled = false;
    return;
  }
  std::uint64_t idle_ms = now >= tick ? now - tick : 0;
  std::uint64_t idle_secs = idle_ms / 1000;
  if (idle_ms < kIdleWakerFloorMs) {
    handled = false;
    return;
  }
  std::uint64_t threshold = idle_threshold_secs.load();
  if (idle_secs < threshold || handled) return;
  if (!app.has_window(kMainWindow)) return;

  // Set before the visibility test, so a window already in view uses up the stretch too:
  // minimising it later does not wake it until the flag has been cleared.
  handled = true;
  bool minimized = app.window_is_minimized(kMainWindow).value_or(false);
  bool visible = app.window_is_visible(kMainWindow).value_or(false);
  if (visible && !minimized) return;

  log::info(kAppLibTarget, "[idle_watchdog] idle {}s ≥ {}s, window backgrounded — waking it",
            idle_secs, threshold);
  (void)app.window_unminimize(kMainWindow);
  (void)app.window_show(kMainWindow);
  (void)app.window_set_focus(kMainWindow);
}

void idle_watchdog(AppHandlePtr app) {
  bool handled = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWakerPeriodMs));
    idle_watchdog_pass(*app, handled, guard_clock().tick_ms());
  }
}

}  // namespace qv::desktop
