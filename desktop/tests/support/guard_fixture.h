// Test fixture of the attendance guard: a settable clock installed as the guard clock, the
// attendance state and input-activity clock back at their initial values, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "guard/attendance_state.h"
#include "guard/input_hooks.h"
#include "log_capture.h"

namespace qv::desktop::testing {

// The guard's three clocks, moved by hand. `advance` moves all three together.
class FakeGuardClock final : public GuardClock {
 public:
  std::atomic<std::uint64_t> tick{1'000'000'000};
  std::atomic<std::uint64_t> since_start{0};
  std::atomic<std::uint64_t> unix{1'772'615'700'000};  // 2026-03-04T09:15:00.000Z

  std::uint64_t tick_ms() override { return tick.load(); }
  std::uint64_t since_start_ms() override { return since_start.load(); }
  std::uint64_t unix_ms() override { return unix.load(); }

  void advance(std::uint64_t ms) {
    tick += ms;
    since_start += ms;
    unix += ms;
  }
};

class GuardTest : public ::testing::Test {
 public:
  GuardTest() {
    reset_attendance_state_for_tests();
    last_genuine_input_tick = 0;
    last_hook_event_tick = 0;
    genuine_input_seen = false;
    hooks_missing = false;
    hook_repair_paused_until = 0;
    last_reinstall_request_tick = 0;
    set_guard_clock(&clock);
  }
  ~GuardTest() override { set_guard_clock(nullptr); }

  // Genuine input `secs` seconds ago.
  void idle_for(std::uint64_t secs) {
    genuine_input_seen = true;
    last_genuine_input_tick = clock.tick - secs * 1000;
  }
  // Clocks in through the command body (a new generation at the current time).
  std::uint64_t clock_in() {
    set_clock_status(true);
    return clock_generation.load();
  }
  // Messages of the capture that start with `prefix`.
  std::vector<std::string> messages_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }

  FakeGuardClock clock;
  LogCapture log;
};

}  // namespace qv::desktop::testing
