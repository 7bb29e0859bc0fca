// The idle window waker: while the employee is clocked in and has been idle for the idle
// threshold (and at least 30 s), brings the `main` window forward once per idle episode when it
// is minimised or hidden. It sends nothing to the server and changes no shared state.
#pragma once

#include <cstdint>

#include "app_handle.h"

namespace qv::desktop {

inline constexpr std::uint64_t kIdleWakerPeriodMs = 5'000;
inline constexpr std::uint64_t kIdleWakerFloorMs = 30'000;

// One pass at system tick `now`. `handled` is the thread's own note that the current idle
// episode has been dealt with.
void idle_watchdog_pass(AppHandle& app, bool& handled, std::uint64_t now);

// The body of the `idle_watchdog` thread: a pass every 5 s, the first 5 s after the start.
// Never returns.
[[noreturn]] void idle_watchdog(AppHandlePtr app);

}  // namespace qv::desktop
