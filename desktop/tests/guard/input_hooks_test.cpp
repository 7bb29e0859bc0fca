// The portable half of the input hooks: the hook path, the install record and its report, the
// rate-limited reinstall request, and the health checker's passes on a scripted system.
#include <gtest/gtest.h>

#include "guard/input_hooks.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using qv::log::Level;

class InputClock : public testing::GuardTest {
 protected:
  // The hook state is global to the process and outlives a test, so each test starts from no
  // thread, no install and no logged absence.
  InputClock() {
    hook_thread_id = 0;
    hook_install_result = 0;
    hook_install_count = 0;
    hook_priority_error = 0;
    wake_counter = 0;
    hook_thread_stopped = false;
    hook_thread_absence_logged = false;
  }
  // Tests publish made-up thread ids with no thread behind them; none may remain for the next test
  // in the process.
  ~InputClock() override { hook_thread_id = 0; }

  std::vector<std::string> lines_at(Level level) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }
};

// The second argument of `note_input_event` marks injected input. The injected event at 3000
// follows a genuine one, which shows that it neither moves the genuine tick off 2000 nor clears
// the seen flag.
TEST_F(InputClock, InjectedEventsMoveOnlyTheHookTick) {
  note_input_event(1000, true);
  EXPECT_EQ(last_hook_event_tick.load(), 1000u);
  EXPECT_EQ(last_genuine_input_tick.load(), 0u);
  EXPECT_FALSE(genuine_input_seen.load());

  note_input_event(2000, false);
  note_input_event(3000, true);
  EXPECT_EQ(last_hook_event_tick.load(), 3000u);
  EXPECT_EQ(last_genuine_input_tick.load(), 2000u);
  EXPECT_TRUE(genuine_input_seen.load());
}

// ---- install record and report -------------------------------------------------------------

TEST_F(InputClock, InstallOutcomesPackIntoTheirBits) {
  // The low byte 0x1b is binary 11011: bit 0 for Reinstall, bit 1 for a new keyboard hook, bit 2
  // clear for no new mouse hook, bits 3 and 4 for a keyboard and a mouse hook in place. The mouse
  // error starts at bit 32.
  HookInstallOutcome o{InstallReason::Reinstall, true, false, true, true, 0, 0x1234'5678};
  std::uint64_t packed = pack_hook_install(o);
  EXPECT_EQ(packed, 0x0034'5678'0000'001bull);  // the mouse error keeps its low 24 bits
  // Packing dropped the top byte 0x12, so the unpacked record can equal `o` only after the same
  // cut.
  o.mouse_error = 0x34'5678;
  EXPECT_EQ(unpack_hook_install(packed), o);

  // 0x0514 holds keyboard error 5 from bit 8 up, and 0x14 sets bits 2 and 4: a new mouse hook, and
  // a mouse hook in place. Startup leaves bit 0 clear.
  HookInstallOutcome startup{InstallReason::Startup, false, true, false, true, 5, 0};
  EXPECT_EQ(pack_hook_install(startup), 0x0000'0000'0000'0514ull);
  EXPECT_EQ(unpack_hook_install(pack_hook_install(startup)), startup);
}

TEST_F(InputClock, EachInstallOutcomeIsReportedWithItsMessage) {
  using R = InstallReason;
  struct Case {
    // After the reason come two flags for newly installed hooks, then two for hooks in place
    // afterwards, keyboard before mouse. A failed install with its hook still in place means the
    // previous one was kept.
    HookInstallOutcome outcome;
    Level level;
    const char* message;
    // True only when neither hook is in place; one remaining hook is enough to keep it false.
    bool missing;
  };
  const Case cases[] = {
      {{R::Startup, true, true, true, true, 0, 0}, Level::Info,
       "[windows_input] startup: genuine-input idle hooks installed", false},
      {{R::Reinstall, true, false, true, true, 0, 5}, Level::Error,
       "[windows_input] reinstall: mouse hook install failed (err 5); keyboard hook installed, "
       "keeping the previous mouse hook",
       false},
      {{R::Startup, true, false, true, false, 0, 5}, Level::Error,
       "[windows_input] startup: mouse hook install failed (err 5); keyboard hook installed, no "
       "mouse hook",
       false},
      {{R::Reinstall, false, true, true, true, 1428, 0}, Level::Error,
       "[windows_input] reinstall: keyboard hook install failed (err 1428); mouse hook installed, "
       "keeping the previous keyboard hook",
       false},
      {{R::Startup, false, true, false, true, 1428, 0}, Level::Error,
       "[windows_input] startup: keyboard hook install failed (err 1428); mouse hook installed, "
       "no keyboard hook",
       false},
      {{R::Reinstall, false, false, true, false, 8, 9}, Level::Error,
       "[windows_input] reinstall: failed to install input hooks (keyboard err 8, mouse err 9); "
       "keeping the previous hooks",
       false},
      {{R::Startup, false, false, false, false, 8, 9}, Level::Error,
       "[windows_input] startup: failed to install input hooks (keyboard err 8, mouse err 9); no "
       "hooks — idle detection degraded",
       true},
  };
  // Carried through all cases: it holds the install count last reported, so each new record is
  // news exactly once.
  std::uint32_t reported = 0;
  for (const Case& c : cases) {
    log.clear();
    record_hook_install(c.outcome);
    // Checked before the report, because recording the install already sets this flag; the report
    // only writes the log.
    EXPECT_EQ(hooks_missing.load(), c.missing) << c.message;
    report_hook_status(reported);
    ASSERT_EQ(log.lines().size(), 1u) << c.message;
    EXPECT_EQ(log.lines()[0].level, c.level);
    EXPECT_EQ(log.lines()[0].target, "app_lib::windows_input");
    EXPECT_EQ(log.lines()[0].message, c.message);
  }
  EXPECT_EQ(hook_state(), HookState::Failed);  // the last install left no hook
}

TEST_F(InputClock, SeveralInstallsAreReportedOnceWithTheLatest) {
  // The two records share one slot, so the failed startup is overwritten before it is reported.
  // The second report call finds the count unchanged and writes nothing.
  std::uint32_t reported = 0;
  record_hook_install({InstallReason::Startup, false, false, false, false, 2, 2});
  record_hook_install({InstallReason::Reinstall, true, true, true, true, 0, 0});
  hook_priority_error = 5;
  report_hook_status(reported);
  report_hook_status(reported);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[windows_input] SetThreadPriority failed on the hook thread (err 5)",
                "[windows_input] reinstall: genuine-input idle hooks installed"}));
  // The counter jumps from 0 to the install count of 2, although only one install was written.
  EXPECT_EQ(reported, 2u);
  // Reporting clears the priority error, which keeps the second call from writing it again.
  EXPECT_EQ(hook_priority_error.load(), 0u);
}

// ---- reinstall requests --------------------------------------------------------------------

TEST_F(InputClock, ReinstallRequestsAreRateLimitedAndAFailedPostGivesItsClaimBack) {
  std::vector<std::uint32_t> posted;
  std::uint32_t post_error = 0;
  // Takes the place of the post to the hook thread: 0 means delivered, anything else is the error
  // code. Only delivered posts are recorded.
  auto post = [&](std::uint32_t thread) {
    if (post_error == 0) posted.push_back(thread);
    return post_error;
  };

  // With thread id 0 the request is refused before any post and claims no time slot, so the same
  // tick succeeds below once a thread id is set.
  EXPECT_FALSE(request_hook_reinstall_at("session unlock", 100'000, post));
  EXPECT_EQ(lines_at(Level::Warn),
            std::vector<std::string>{
                "[windows_input] reinstall requested (session unlock) but the hook thread is not "
                "running"});

  hook_thread_id = 77;
  log.clear();
  EXPECT_TRUE(request_hook_reinstall_at("session unlock", 100'000, post));
  // The limit is shared by all reasons and runs from the last accepted request: 29'999 ms after it
  // is too early, 30'000 ms is enough. The refusal itself does not restart the wait.
  EXPECT_FALSE(request_hook_reinstall_at("resume from sleep", 129'999, post));
  EXPECT_TRUE(request_hook_reinstall_at("resume from sleep", 130'000, post));
  EXPECT_EQ(posted, (std::vector<std::uint32_t>{77, 77}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[windows_input] hook reinstall requested (session unlock)",
                "[windows_input] reinstall request (resume from sleep) rate-limited",
                "[windows_input] hook reinstall requested (resume from sleep)"}));

  log.clear();
  post_error = 1444;
  EXPECT_FALSE(request_hook_reinstall_at("session unlock", 200'000, post));
  // The claim is put back from 200'000 to the previous 130'000. Otherwise the retry at the same
  // tick would be refused as 0 ms after a request that never arrived.
  EXPECT_EQ(last_reinstall_request_tick.load(), 130'000u);
  EXPECT_EQ(lines_at(Level::Warn),
            std::vector<std::string>{
                "[windows_input] PostThreadMessageW failed (err 1444); reinstall (session unlock) "
                "not requested"});
  post_error = 0;
  EXPECT_TRUE(request_hook_reinstall_at("session unlock", 200'000, post));
}

TEST_F(InputClock, AHookThreadThatEndsReadsFailedAndIsStartedAgain) {
  // True when the request is refused. The post would succeed, so the refusals below come from the
  // missing thread.
  auto refused = [] {
    return !request_hook_reinstall_at("session unlock", 500'000, [](std::uint32_t) { return 0u; });
  };
  const std::string absent =
      "[windows_input] reinstall requested (session unlock) but the hook thread is not running";
  // One entry for each start the checker asks for. No thread really starts, so the id stays 0
  // until the test sets the next one.
  std::vector<std::function<void()>> starts;
  // The last input time is unreadable throughout, which shows that restarting the thread does not
  // depend on it.
  HealthCheckPort port{[] { return std::optional<std::uint32_t>(); },
                       [this] { return clock.tick.load(); }, [](std::string_view) { return false; },
                       [&] { starts.emplace_back(); }};
  HealthCheckState state;

  hook_thread_started(41);
  record_hook_install({InstallReason::Startup, true, true, true, true, 0, 0});
  ASSERT_EQ(hook_state(), HookState::Healthy);

  // The loop ends: no hooks, the state says so, and refusals are written once.
  hook_thread_ended();
  EXPECT_EQ(hook_thread_id.load(), 0u);
  EXPECT_EQ(hook_state(), HookState::Failed);
  log.clear();
  EXPECT_TRUE(refused());
  EXPECT_TRUE(refused());
  EXPECT_TRUE(refused());
  EXPECT_EQ(lines_at(Level::Warn), std::vector<std::string>{absent});

  // The next pass starts the thread again, once.
  health_check_pass(state, port);
  // The thread is still absent here, yet one ending leads to one start, not one on every pass.
  health_check_pass(state, port);
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(log.messages().back(), "[windows_input] starting the hook thread again");

  // The new thread installs its hooks; when it too goes away, a new episode is written.
  hook_thread_started(42);
  record_hook_install({InstallReason::Startup, true, true, true, true, 0, 0});
  EXPECT_EQ(hook_state(), HookState::Healthy);
  hook_thread_ended();
  log.clear();
  // The new thread's start armed the warning again, so its absence is written once more, and again
  // only for the first refusal.
  EXPECT_TRUE(refused());
  EXPECT_TRUE(refused());
  EXPECT_EQ(lines_at(Level::Warn), std::vector<std::string>{absent});
  health_check_pass(state, port);
  EXPECT_EQ(starts.size(), 2u);
}

// ---- health checker ------------------------------------------------------------------------

// A scripted system for the health checker: the system's last input time, the tick count, and
// reinstall requests that go through the real request path to a hook thread that always takes
// them.
class HealthChecker : public InputClock {
 protected:
  // A nonzero id lets requests reach the post. With callbacks 60'000 ms old, input 100 ms ago
  // makes a gap of 59'900 ms, a clear miss.
  HealthChecker() {
    hook_thread_id = 1;
    last_hook_event_tick = clock.tick - 60'000;  // callbacks silent for a minute
  }

  // One pass at the fake tick with the system's last input `input_ago` ms before it.
  void pass_with_input_ago(std::uint64_t input_ago) {
    // The system's input time has only 32 bits, so the cast drops the upper half of the tick, as
    // the checker must expect.
    input = static_cast<std::uint32_t>(clock.tick - input_ago);
    health_check_pass(state, port());
  }
  void pass() { health_check_pass(state, port()); }

  HealthCheckPort port() {
    return {[this]() -> std::optional<std::uint32_t> {
              if (input_fails) return std::nullopt;
              return input;
            },
            [this] { return clock.tick.load(); },
            [this](std::string_view reason) {
              // Records every request the checker makes, even one that is then rate-limited or
              // fails to post; `repairs()` counts only those that went through.
              reasons.emplace_back(reason);
              return request_hook_reinstall_at(reason, clock.tick, [this](std::uint32_t) {
                return post_error;
              });
            }};
  }
  // Counts accepted requests by their log line, so clearing the log also resets this count.
  std::size_t repairs() const {
    std::size_t n = 0;
    for (const auto& m : log.messages())
      if (m.rfind("[windows_input] hook reinstall requested", 0) == 0) ++n;
    return n;
  }

  HealthCheckState state;
  std::uint32_t input = 0;
  bool input_fails = false;
  std::uint32_t post_error = 0;
  std::vector<std::string> reasons;
};

TEST_F(HealthChecker, AGapOf2000MsIsAMissAndOnlyASecondMissRepairs) {
  struct Case {
    std::int64_t gap;  // the system's input minus the last hook callback
    std::uint32_t misses_after;
  };
  // A negative gap means a callback came after the system's last input, which is healthy. The
  // limit itself, 2'000 ms, already counts as a miss.
  for (const Case& c : {Case{1'999, 0}, Case{2'000, 1}, Case{-50, 0}}) {
    // Without the reset, the misses of one case would carry into the next and could reach a
    // repair.
    state = {};
    input = static_cast<std::uint32_t>(last_hook_event_tick + c.gap);
    pass();
    EXPECT_EQ(state.consecutive_misses, c.misses_after) << c.gap;
    EXPECT_TRUE(reasons.empty()) << c.gap;
  }

  clock.advance(5'000);
  input = static_cast<std::uint32_t>(last_hook_event_tick + 2'000);
  pass();  // first miss of a new run
  // The repair message quotes the gap of the pass that asks, 2'000 + 10 ms, not that of the first
  // miss.
  input += 10;
  clock.advance(5'000);
  pass();
  ASSERT_EQ(reasons, std::vector<std::string>{
                         "health check: OS saw input 2010 ms after the last hook callback"});
  EXPECT_TRUE(state.awaiting_confirmation);
  // A repair starts the count again, so the next one needs two new misses.
  EXPECT_EQ(state.consecutive_misses, 0u);
  // Remembered so that the same input cannot justify a second repair.
  EXPECT_EQ(state.repair_input_time, input);
  EXPECT_EQ(state.repair_history, std::vector<std::uint64_t>{clock.tick.load()});
}

TEST_F(HealthChecker, TheGapIsComputedAcrossThe32BitWrap) {
  // The hook tick sits just below 2^32; the system's 32-bit input time has wrapped round.
  last_hook_event_tick = 0x1'0000'0000ull - 500;
  input = 1'000;  // 1,500 ms after the callback
  pass();
  EXPECT_EQ(state.consecutive_misses, 0u);
  // 500 ms up to the wrap plus 1'500 ms after it make 2'000 ms.
  input = 1'500;  // 2,000 ms after it
  pass();
  EXPECT_EQ(state.consecutive_misses, 1u);

  last_hook_event_tick = 0x2'0000'0010ull;  // a callback after the wrap, input before it
  // The low half of the hook tick is 0x10, so the input is 32 ms older. Read as unsigned, that
  // difference would be 4'294'967'264 ms and a false miss.
  input = 0xFFFF'FFF0u;
  pass();
  EXPECT_EQ(state.consecutive_misses, 0u);
}

TEST_F(HealthChecker, NoRepairWithoutNewInputOrWithinThirtySecondsOfAnyRequest) {
  // Well over the two misses a repair needs, so only the conditions under test can hold it back.
  state.consecutive_misses = 5;
  input = static_cast<std::uint32_t>(clock.tick - 100);
  state.repair_input_time = input;  // the system has seen nothing since the last repair
  pass();
  EXPECT_TRUE(reasons.empty());

  input += 50;  // new input, but somebody asked for a reinstall 29,999 ms ago
  last_reinstall_request_tick = clock.tick - 29'999;
  pass();
  // The checker keeps the 30 s distance itself: it does not even ask, so no rate-limit refusal is
  // logged.
  EXPECT_TRUE(reasons.empty());
  // Passes that hold a repair back still count their miss: 5 + 2.
  EXPECT_EQ(state.consecutive_misses, 7u);

  last_reinstall_request_tick = clock.tick - 30'000;
  pass();
  EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(HealthChecker, AFailedRequestChangesNothingAndIsRetried) {
  // One miss is already counted, so this pass makes the second and asks for a repair.
  state.consecutive_misses = 1;
  input = static_cast<std::uint32_t>(clock.tick - 100);
  post_error = 1444;
  pass();
  EXPECT_TRUE(state.repair_history.empty());
  EXPECT_FALSE(state.repair_input_time.has_value());
  EXPECT_FALSE(state.awaiting_confirmation);
  // The count is not reset after a failed request, so the next pass can ask again at once.
  EXPECT_EQ(state.consecutive_misses, 2u);

  post_error = 0;
  // Only 5 s later, well inside the 30 s limit; the retry works because the failed post gave its
  // claim back.
  clock.advance(5'000);
  pass();
  EXPECT_EQ(state.repair_history.size(), 1u);
}

TEST_F(HealthChecker, AFailedLastInputReadSkipsThePass) {
  input_fails = true;
  state.consecutive_misses = 4;
  wake_counter = 3;
  pass();
  EXPECT_EQ(state.consecutive_misses, 4u);
  // The wake counter has moved to 3 but is not marked as seen, so a later pass can still act on
  // the wake.
  EXPECT_EQ(state.seen_wake_counter, 0u);
}

TEST_F(HealthChecker, RepairHistoryCountsOnlyTheLastTenMinutes) {
  struct Case {
    std::uint64_t oldest_ago;
    bool pauses;
  };
  // An entry exactly 600'000 ms old has dropped out, leaving two, and a repair is allowed. At
  // 599'999 ms all three count, and the checker pauses instead.
  for (const Case& c : {Case{600'000, false}, Case{599'999, true}}) {
    state = {};
    state.consecutive_misses = 1;
    state.repair_history = {clock.tick - c.oldest_ago, clock.tick - 300'000,
                            clock.tick - 100'000};
    // The first case makes a repair at this same tick; without the reset, the 30 s limit could
    // hold back the second case.
    last_reinstall_request_tick = 0;
    hook_repair_paused_until = 0;
    reasons.clear();
    input = static_cast<std::uint32_t>(clock.tick - 10);
    pass();
    EXPECT_EQ(state.pause_until != 0, c.pauses) << c.oldest_ago;
    EXPECT_EQ(reasons.empty(), c.pauses) << c.oldest_ago;
  }
}

TEST_F(HealthChecker, ThreeFruitlessRepairsPauseUntilAWake) {
  // Callbacks stay silent while the system keeps seeing input: a repair every 30 s.
  for (int i = 0; i < 18 && repairs() < 3; ++i) {
    // Eighteen passes cover 90 s, enough for three repairs: the second miss comes at 10 s, and the
    // 30 s limit puts the next repairs at 40 s and 70 s.
    clock.advance(5'000);
    pass_with_input_ago(100);
  }
  ASSERT_EQ(repairs(), 3u);
  for (int i = 0; i < 6 && state.pause_until == 0; ++i) {
    // Six passes reach 30 s after the third repair, when a fourth would be due; the pause must
    // come by then.
    clock.advance(5'000);
    pass_with_input_ago(100);
  }
  ASSERT_NE(state.pause_until, 0u);
  EXPECT_EQ(repairs(), 3u);
  EXPECT_EQ(state.pause_until, clock.tick + 600'000);
  // The pause end is also published outside the checker's state, and `hook_state()` reads Failed
  // while it lasts.
  EXPECT_EQ(hook_repair_paused_until.load(), state.pause_until);
  EXPECT_EQ(hook_state(), HookState::Failed);
  EXPECT_EQ(lines_at(Level::Error),
            std::vector<std::string>{
                "[windows_input] 3 hook reinstalls in 10 min did not restore callbacks (likely an "
                "elevated foreground window) — pausing repairs for 10 min, hookState=failed"});

  // During the pause a pass only clears the misses.
  clock.advance(5'000);
  // Enough misses for a repair if the pause did not prevent it.
  state.consecutive_misses = 3;
  pass_with_input_ago(100);
  EXPECT_EQ(state.consecutive_misses, 0u);
  EXPECT_EQ(repairs(), 3u);

  // An unlock ends the pause at once: the next pass says so, and the first healthy one confirms.
  wake_counter += 1;
  // Set here as part of the simulated unlock. The checker's own `pause_until` still lies ahead,
  // and the changed wake counter is what makes the next pass drop it.
  hook_repair_paused_until = 0;
  log.clear();
  clock.advance(5'000);
  pass_with_input_ago(100);
  EXPECT_EQ(state.pause_until, 0u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[windows_input] hook repair pause over — health checks resumed"});
  EXPECT_NE(hook_state(), HookState::Failed);

  last_hook_event_tick = clock.tick.load();  // callbacks are back
  clock.advance(5'000);
  // The input lies exactly at the callback's tick, a gap of 0. The confirmation was still owed
  // from the last repair, since the pause did not clear it.
  pass_with_input_ago(5'000);
  EXPECT_EQ(log.messages().back(), "[windows_input] hook callbacks confirmed after reinstall");
  EXPECT_FALSE(state.awaiting_confirmation);
}

TEST_F(HealthChecker, APauseThatRunsOutEndsWithItsNotice) {
  state.pause_until = clock.tick + 600'000;
  state.pause_notice_due = true;
  // One millisecond before the end the pause still holds and the pass logs nothing; the pass at
  // exactly `pause_until` ends it.
  clock.advance(599'999);
  pass_with_input_ago(100);
  EXPECT_TRUE(log.messages().empty());
  clock.advance(1);
  // Fresh callbacks keep the gap at 50 ms, so this pass is healthy and the notice is the only line
  // expected.
  last_hook_event_tick = clock.tick - 50;
  pass_with_input_ago(0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[windows_input] hook repair pause over — health checks resumed"});
}

}  // namespace
}  // namespace qv::desktop
