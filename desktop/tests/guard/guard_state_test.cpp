// The attendance state's setters and the shared rules on the input-activity clock.
#include <gtest/gtest.h>

#include <limits>

#include "guard/attendance_state.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using testing::GuardTest;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

// Fixture for the tests that change shared state, which need its hand-moved clock and captured
// log. The _at rules further down take the time and state as arguments, so they run as plain TESTs
// without it.
class AttendanceState : public GuardTest {};

// The return value tells whether the status changed, so a repeated call returns false. A change to
// clocked in takes the next generation number and stamps clock_in_ms from clock.since_start.
TEST_F(AttendanceState, ClockStatusStartsAGenerationOnlyOnClockIn) {
  clock.since_start = 5'000;
  EXPECT_TRUE(set_clock_status(true));
  EXPECT_EQ(clock_generation.load(), 1u);
  EXPECT_EQ(clock_in_ms.load(), 5'000u);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[auto_clockout] clocked in — generation 1 (set_clock_status); idle clock-out "
                "grace 120s"});
  EXPECT_EQ(log.lines()[0].target, "app_lib::auto_clockout");
  EXPECT_EQ(log.lines()[0].level, qv::log::Level::Info);

  // Already clocked in: nothing changes, nothing is logged.
  log.clear();
  EXPECT_FALSE(set_clock_status(true));
  EXPECT_EQ(clock_generation.load(), 1u);
  EXPECT_TRUE(log.messages().empty());

  // Clocking out keeps the generation, its start and the presence as they are.
  presence_confirmed_ms = 7'000;
  // Moving the clock makes a rewritten start visible: clock_in_ms would read 9,000 instead of the
  // 5,000 expected below.
  clock.since_start = 9'000;
  EXPECT_TRUE(set_clock_status(false));
  EXPECT_FALSE(clocked_in.load());
  EXPECT_EQ(clock_generation.load(), 1u);
  EXPECT_EQ(clock_in_ms.load(), 5'000u);
  EXPECT_EQ(presence_confirmed_ms.load(), 7'000);
  EXPECT_FALSE(set_clock_status(false));

  // The next clock-in is a new generation, and an old confirmation no longer counts.
  clock.since_start = 20'000;
  EXPECT_TRUE(set_clock_status(true));
  EXPECT_EQ(clock_generation.load(), 2u);
  EXPECT_EQ(clock_in_ms.load(), 20'000u);
  // -1 stands for no confirmation. Zero could not serve, because a confirmation at 0 ms of the run
  // is valid, as the presence-cap table below shows.
  EXPECT_EQ(presence_confirmed_ms.load(), -1);
}

TEST_F(AttendanceState, WatchdogGenerationStartNamesItsSource) {
  // The caller holds clock_lock across start_clock_in_generation, whereas set_clock_status is
  // called without it. A std::mutex is not recursive, so the function must not lock it again on
  // this thread.
  std::lock_guard<std::mutex> hold(clock_lock);
  EXPECT_EQ(start_clock_in_generation("watchdog"), 1u);
  EXPECT_EQ(log.messages().back(),
            "[auto_clockout] clocked in — generation 1 (watchdog); idle clock-out grace 120s");
}

TEST_F(AttendanceState, SessionForeignLogsEachChangeOnce) {
  struct Step {
    bool foreign;
    const char* logged;  // nullptr: nothing
  };
  // The rows form a sequence, not independent cases: each starts from the flag the row before it
  // left. The first row relies on the fixture starting with the flag false, so that setting false
  // is no change.
  const Step steps[] = {
      {false, nullptr},
      {true, "[auto_clockout] session owned by another device — idle clock-out paused (renderer)"},
      {true, nullptr},
      {false, "[auto_clockout] session owned by this device (renderer)"},
      {false, nullptr},
  };
  for (const auto& step : steps) {
    log.clear();
    set_session_foreign(step.foreign);
    EXPECT_EQ(session_foreign.load(), step.foreign);
    if (step.logged) {
      EXPECT_EQ(log.messages(), std::vector<std::string>{step.logged});
    } else {
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST_F(AttendanceState, PresenceIsRecordedOnlyWhileHooksAreBlind) {
  struct Case {
    const char* name;
    bool missing;
    std::uint64_t reinstall_ago;  // 0: never
    bool recorded;
    const char* message;
  };
  const Case cases[] = {
      {"healthy", false, 0, false,
       "[auto_clockout] presence confirmed with hook 'healthy' — nothing to record"},
      {"repairing", false, 1'000, false,
       "[auto_clockout] presence confirmed with hook 'repairing' — nothing to record"},
      {"failed", true, 0, true,
       "[auto_clockout] presence confirmed while the input hook is 'failed' — idle clock-out "
       "held 600s, and no close will backdate past now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The marker 123 differs from both -1 and the 50,000 of a recording, so the check also catches
    // a confirmation that clears the value instead of leaving it.
    presence_confirmed_ms = 123;
    hooks_missing = c.missing;
    // A tick of 0 means no reinstall was ever requested, so the row's 0 is passed through rather
    // than turned into "just now". With 1,000 the request is one second old, inside the 30 s
    // repair window.
    last_reinstall_request_tick = c.reinstall_ago ? clock.tick - c.reinstall_ago : 0;
    clock.since_start = 50'000;
    confirm_presence();
    EXPECT_EQ(presence_confirmed_ms.load(), c.recorded ? 50'000 : 123);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, c.message);
    EXPECT_EQ(log.lines()[0].level, c.recorded ? qv::log::Level::Info : qv::log::Level::Debug);
  }
  // Each confirmation while blind overwrites the last.
  clock.since_start = 80'000;
  // This relies on the table ending with the "failed" row: hooks_missing is still true here, so
  // the call records 80,000. With a healthy row last it would leave the value alone.
  confirm_presence();
  EXPECT_EQ(presence_confirmed_ms.load(), 80'000);
}

TEST(HookStateRule, Table) {
  // Large enough that t - 30,000 neither wraps nor reaches 0, the value that means no reinstall.
  const std::uint64_t t = 1'000'000;
  struct Case {
    const char* name;
    bool missing;
    std::uint64_t paused_until;
    std::uint64_t last_reinstall;
    HookState expected;
  };
  // Missing hooks or a pause still running give Failed before the reinstall time is looked at. A
  // pause ends at its own tick: t + 1 still counts, t does not. A reinstall counts as a repair for
  // under 30,000 ms, and one ahead of now counts as fresh instead of wrapping to a huge age.
  const Case cases[] = {
      {"never repaired", false, 0, 0, HookState::Healthy},
      {"reinstall 29,999 ms ago", false, 0, t - 29'999, HookState::Repairing},
      {"reinstall 30,000 ms ago", false, 0, t - 30'000, HookState::Healthy},
      {"reinstall tick ahead of now", false, 0, t + 5, HookState::Repairing},
      {"hooks missing beats a fresh reinstall", true, 0, t - 1, HookState::Failed},
      {"repairs paused", false, t + 1, 0, HookState::Failed},
      {"pause just over", false, t, t - 1, HookState::Repairing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hook_state_at(t, c.missing, c.paused_until, c.last_reinstall), c.expected)
        << c.name;
  }
  EXPECT_EQ(hook_state_text(HookState::Healthy), "healthy");
  EXPECT_EQ(hook_state_text(HookState::Repairing), "repairing");
  EXPECT_EQ(hook_state_text(HookState::Failed), "failed");
}

TEST(IdleSecondsRule, Table) {
  const std::uint64_t t = 1'000'000;
  struct Case {
    std::uint64_t last;
    std::uint64_t expected;
  };
  // A last-input tick of 0 or one ahead of now yields no idle time. Otherwise milliseconds are cut
  // down to whole seconds, so 9,999 ms is 9 s and 10,000 ms is 10 s.
  const Case cases[] = {{0, 0}, {t + 1, 0}, {t, 0}, {t - 9'999, 9}, {t - 10'000, 10}};
  for (const auto& c : cases) EXPECT_EQ(idle_seconds_at(t, c.last), c.expected) << c.last;
}

TEST(IdleCappedByPresence, Table) {
  struct Case {
    const char* name;
    HookState state;
    std::int64_t presence;
    std::uint64_t clock_in;
    std::uint64_t since_start;
    std::uint64_t expected;
  };
  // With 900 s idle, the cap is the time since the confirmation: 300,000 - 100,000 ms gives 200 s.
  // It applies only with failed hooks and a confirmation no earlier than the clock-in; equality
  // counts, as in the row at instant 0. The cap can only lower the figure: 1,900 s since the
  // confirmation leaves 900. A confirmation ahead of the clock gives 0.
  const Case cases[] = {
      {"blind, confirmed 200 s ago", HookState::Failed, 100'000, 50'000, 300'000, 200},
      {"blind, confirmed at the clock-in instant 0", HookState::Failed, 0, 0, 30'500, 30},
      {"cap above the idle time", HookState::Failed, 100'000, 0, 2'000'000, 900},
      {"no confirmation", HookState::Failed, -1, 0, 300'000, 900},
      {"confirmation of an earlier clock-in", HookState::Failed, 40'000, 50'000, 300'000, 900},
      {"hooks healthy", HookState::Healthy, 100'000, 50'000, 300'000, 900},
      {"hooks repairing", HookState::Repairing, 100'000, 50'000, 300'000, 900},
      {"confirmation ahead of the clock", HookState::Failed, 400'000, 0, 300'000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_capped_by_presence_at(900, c.state, c.presence, c.clock_in, c.since_start),
              c.expected)
        << c.name;
  }
}

TEST(IdleToReport, NeverReachesBackBeforeTheClockIn) {
  // Clocked in at 100 s of the run; now is 400 s.
  constexpr std::uint64_t kClockIn = 100'000, kNow = 400'000;
  struct Case {
    const char* name;
    std::uint64_t idle;
    HookState state;
    std::int64_t presence;
    ReportedIdle expected;
  };
  // The clock-in bound is (400,000 - 100,000) / 1,000 = 300 s. The cap text names the bound that
  // lowered the figure and stays empty if none did, as at exactly 300. When both bounds apply the
  // smaller wins: presence at 250,000 gives 150 s, below 300. Presence at 50,000 predates the
  // clock-in and is ignored.
  const Case cases[] = {
      {"last input after the clock-in", 120, HookState::Healthy, -1, {120, ""}},
      {"last input at the clock-in", 300, HookState::Healthy, -1, {300, ""}},
      {"last input a minute before the clock-in", 360, HookState::Healthy, -1, {300, "the clock-in"}},
      {"last input long before, hooks blind, no confirmation", 5'000, HookState::Failed, -1, {300, "the clock-in"}},
      {"input before the clock-in, presence confirmed later", 360, HookState::Failed, 250'000, {150, "confirmed presence"}},
      {"input after the clock-in, presence confirmed later", 200, HookState::Failed, 300'000, {100, "confirmed presence"}},
      {"presence from an earlier clock-in", 360, HookState::Failed, 50'000, {300, "the clock-in"}},
      {"presence cap above the idle time", 120, HookState::Failed, 250'000, {120, ""}},
  };
  for (const auto& c : cases) {
    ReportedIdle r = idle_to_report_at(c.idle, c.state, c.presence, kClockIn, kNow);
    EXPECT_EQ(r.seconds, c.expected.seconds) << c.name;
    EXPECT_EQ(r.cap, c.expected.cap) << c.name;
  }
  // A clock-in of this very instant reports no idle time at all; one "ahead" of the clock neither.
  EXPECT_EQ(idle_to_report_at(900, HookState::Healthy, -1, kNow, kNow).seconds, 0u);
  // Subtracting a clock-in that lies 1 ms ahead would wrap in unsigned arithmetic and leave the
  // 900 s uncapped; the difference has to stop at zero.
  EXPECT_EQ(idle_to_report_at(900, HookState::Healthy, -1, kNow + 1, kNow).seconds, 0u);
}

TEST(SaturatingLimits, NeverWrap) {
  // The limit is the threshold plus 120 s of grace. At max - 120 the sum just fits; above that it
  // stays at the maximum, since a wrapped sum would be a tiny limit and cause an early clock-out.
  EXPECT_EQ(idle_limit_secs(600), 720u);
  EXPECT_EQ(idle_limit_secs(kU64Max - 120), kU64Max);
  EXPECT_EQ(idle_limit_secs(kU64Max), kU64Max);

  // The deadline is a signed time in ms plus an unsigned duration. The sum stops at the int64
  // maximum, even for a duration that fits int64 by itself but overflows once the 1,000 is added.
  EXPECT_EQ(suppress_deadline(1'000, 6'000), 7'000);
  EXPECT_EQ(suppress_deadline(1'000, 0), 1'000);
  EXPECT_EQ(suppress_deadline(1'000, kU64Max), kI64Max);
  EXPECT_EQ(suppress_deadline(1'000, static_cast<std::uint64_t>(kI64Max)), kI64Max);
}

TEST_F(AttendanceState, AuthContextKeepsTheTaskAcrossReplacements) {
  set_active_task("project:42");
  set_auth_context("http://api/api/v1", "access", "", "tenant", "1.0.26");
  {
    // The lock lives only in this block, so it is free again before the setters below replace the
    // context.
    auto& shared = auth_context();
    std::lock_guard<std::mutex> hold(shared.lock);
    EXPECT_EQ(shared.value.taskId, "project:42");
    EXPECT_EQ(shared.value.refreshToken, "");
    EXPECT_EQ(shared.value.appVersion, "1.0.26");
  }
  set_active_task(std::nullopt);
  // Replacing the context must not bring back the task cleared just before: the task changes only
  // through set_active_task, while the tokens are overwritten.
  set_auth_context("http://api/api/v1", "a2", "r2", "tenant", "1.0.26");
  auto& shared = auth_context();
  std::lock_guard<std::mutex> hold(shared.lock);
  EXPECT_FALSE(shared.value.taskId.has_value());
  EXPECT_EQ(shared.value.accessToken, "a2");
}

}  // namespace
}  // namespace qv::desktop
