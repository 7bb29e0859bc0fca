// Passes of the auto clock-out watchdog on a hand-moved clock: the holding reasons and their
// boundaries, keep-alive timing, the events, and what each attempt outcome leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "guard/auto_clockout.h"
#include "support/fake_app.h"
#include "support/fake_guard_api.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using testing::FakeApp;
using testing::FakeGuardApi;
using Kind = IdleCloseOutcome::Kind;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kLimit = 720;  // the default threshold 600 + 120
// Serves both as a keep-alive time that is not reached and as a threshold to which adding 120
// would overflow.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Each test sets up the shared attendance state and the watchdog's own state, moves the clock by
// hand and calls pass() once per simulated tick. The ports lead to a fake app, a fake API and a
// scripted close attempt, so the decisions can be checked without a thread or a server.
class Watchdog : public testing::GuardTest {
 public:
  // The attempt port records its arguments first, then runs on_attempt, which lets a test change
  // the state in the middle of an attempt, and then returns the next scripted outcome. With none
  // queued it reports ClockedOut. ports is declared after app and api because members are built in
  // declaration order.
  Watchdog() : ports{app, api, [this](std::uint64_t gen, std::uint64_t limit) {
                       attempts.push_back({gen, limit});
                       if (on_attempt) on_attempt();
                       if (outcomes.empty()) return Result<IdleCloseOutcome>(
                           IdleCloseOutcome{Kind::ClockedOut, {}});
                       auto r = outcomes.front();
                       outcomes.pop_front();
                       return r;
                     }} {}

  // Clocked in (generation 1) at 0 ms; the watchdog has seen the generation and, unless a test
  // wants keep-alives, has none due. The clock stands 200 s after the clock-in.
  void clocked_in_long_ago(bool keep_alives_due = false) {
    // Set before clock_in(), so that the generation starts at 0 ms and later offsets can be read
    // as time since the clock-in.
    clock.since_start = 0;
    clock_in();
    state = new_watchdog_state();
    // Left as new_watchdog_state sets it, the first pass would take the running clock-in for one
    // it had missed and start generation 2.
    state.was_clocked_out = false;
    state.keepalive_due_s = keep_alives_due ? 0 : kNever;
    // 200 s puts the clock past the 120 s clock-in grace, so that grace holds a pass only in tests
    // that move clock_in_ms forward.
    clock.advance(200'000);
  }
  void pass() { watchdog_pass(state, ports); }
  Strings event_names() const {
    Strings out;
    for (auto& e : app.events()) out.push_back(e.event);
    return out;
  }
  // Matches the wording of a hold line only; the line about raising the window also quotes the
  // idle time and the limit but lacks this part.
  Strings holds_logged() const { return messages_containing(" but holding: "); }
  Strings messages_containing(std::string_view part) const {
    Strings out;
    for (const auto& m : log.messages())
      if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
  }

  FakeApp app;
  FakeGuardApi api;
  // Used up from the front, one for each attempt; a test that runs several passes may queue fewer
  // than it makes.
  std::deque<Result<IdleCloseOutcome>> outcomes;
  std::function<void()> on_attempt;
  // Generation and idle limit in seconds, as handed to each attempt.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> attempts;
  WatchdogPorts ports;
  WatchdogState state;
};

TEST_F(Watchdog, HoldingReasonsAndTheirBoundaries) {
  // Attempt calls the attempt port, Hold remembers a reason, Raise brings up the window, and
  // EpisodeReset clears the handled and not-ours flags. Only Hold leaves a reason behind.
  enum class Then { Attempt, Hold, Raise, EpisodeReset };
  struct Case {
    const char* name;
    std::function<void(Watchdog&)> setup;
    Then then;
    const char* reason;  // the holding reason remembered
    bool logged;
  };
  auto idle = [](std::uint64_t secs) { return [secs](Watchdog& w) { w.idle_for(secs); }; };
  // Idle time is set before the row's own changes, so a row that moves the clock can set it again.
  auto at_limit_and = [](std::function<void(Watchdog&)> more) {
    return [more](Watchdog& w) {
      w.idle_for(kLimit);
      more(w);
    };
  };
  const Case cases[] = {
      {"idle 9 s ends the episode",
       [](Watchdog& w) {
         // Below 10 s of idle the employee counts as back, which ends the episode and clears both
         // flags; the next row shows that 10 s no longer does.
         w.idle_for(9);
         w.state.episode_handled = true;
         w.state.not_ours = true;
       },
       Then::EpisodeReset, nullptr, false},
      {"idle 10 s keeps a handled episode",
       [](Watchdog& w) {
         w.idle_for(10);
         w.state.episode_handled = true;
       },
       Then::Hold, "already handled this idle episode", false},
      {"one second below the limit", idle(kLimit - 1), Then::Hold, "below threshold", false},
      {"exactly the limit", idle(kLimit), Then::Attempt, nullptr, false},
      {"a huge threshold never wraps",
       [](Watchdog& w) {
         // Adding 120 with wrap-around would give a limit of 119 s, and the 720 s of idle would
         // then trigger an attempt.
         idle_threshold_secs = kNever;
         w.idle_for(kLimit);
       },
       Then::Hold, "below threshold", false},
      {"119,999 ms after the clock-in",
       at_limit_and([](Watchdog& w) { clock_in_ms = w.clock.since_start - 119'999; }), Then::Hold,
       "clock-in grace", true},
      {"120,000 ms after the clock-in",
       at_limit_and([](Watchdog& w) { clock_in_ms = w.clock.since_start - 120'000; }),
       Then::Attempt, nullptr, false},
      {"session of another device", at_limit_and([](Watchdog&) { session_foreign = true; }),
       Then::Hold, "session owned by another device", true},
      {"foreign beats a hook repair",
       at_limit_and([](Watchdog& w) {
         // Both conditions hold at once, so the remembered reason shows which is tested first.
         session_foreign = true;
         last_reinstall_request_tick = w.clock.tick - 1'000;
       }),
       Then::Hold, "session owned by another device", true},
      {"hook repair in progress",
       at_limit_and([](Watchdog& w) { last_reinstall_request_tick = w.clock.tick - 29'999; }),
       Then::Hold, "input hook repair in progress", true},
      {"hook repair 30,000 ms ago is over",
       at_limit_and([](Watchdog& w) { last_reinstall_request_tick = w.clock.tick - 30'000; }),
       Then::Attempt, nullptr, false},
      {"blind, presence 599,999 ms ago",
       at_limit_and([](Watchdog& w) {
         // The extra 600 s keeps the subtraction below from going under zero, as the clock stood
         // at only 200,000 ms. Moving the clock also ages the last input, hence the second
         // idle_for.
         w.clock.advance(600'000);
         w.idle_for(kLimit);
         hooks_missing = true;
         presence_confirmed_ms = static_cast<std::int64_t>(w.clock.since_start - 599'999);
       }),
       Then::Hold, "presence confirmed while hooks are blind", true},
      {"blind, presence 600,000 ms ago",
       at_limit_and([](Watchdog& w) {
         w.clock.advance(600'000);
         w.idle_for(kLimit);
         hooks_missing = true;
         // At exactly 600,000 ms the confirmation has expired, but the result is a raised window
         // and not an attempt: the user gets a new chance to answer first.
         presence_confirmed_ms = static_cast<std::int64_t>(w.clock.since_start - 600'000);
       }),
       Then::Raise, nullptr, false},
      {"blind, presence of an earlier clock-in",
       at_limit_and([](Watchdog& w) {
         // The clock stands at 200,000 ms, so the grace is over and the confirmation, 160 s old,
         // would still hold by age. It is ignored only because it predates the clock-in.
         hooks_missing = true;
         clock_in_ms = 50'000;
         presence_confirmed_ms = 40'000;
         (void)w;
       }),
       Then::Raise, nullptr, false},
      {"blind, repairs paused", at_limit_and([](Watchdog& w) {
         hook_repair_paused_until = w.clock.tick + 1;
       }),
       Then::Raise, nullptr, false},
      {"blind, raised 89,999 ms ago",
       at_limit_and([](Watchdog& w) {
         hooks_missing = true;
         w.state.window_raised = true;
         w.state.raised_at_ms = w.clock.since_start - 89'999;
       }),
       Then::Hold, "input hook failed — window raised, waiting for the user", true},
      {"blind, raised 90,000 ms ago",
       at_limit_and([](Watchdog& w) {
         // The hooks are still missing, but the 90 s wait has run out, so the close may go ahead
         // without an answer.
         hooks_missing = true;
         w.state.window_raised = true;
         w.state.raised_at_ms = w.clock.since_start - 90'000;
       }),
       Then::Attempt, nullptr, false},
      {"blind, raised before an expired confirmation",
       at_limit_and([](Watchdog& w) {
         // At 1,000,000 ms the window was raised at 300,000 and confirmed at 350,000. The
         // confirmation expired after 600 s, and it came after the raise, so that raise has been
         // answered and its wait no longer counts. A new raise is due instead of an attempt.
         w.clock.advance(800'000);
         w.idle_for(kLimit);
         hooks_missing = true;
         w.state.window_raised = true;
         w.state.raised_at_ms = w.clock.since_start - 700'000;
         presence_confirmed_ms = static_cast<std::int64_t>(w.clock.since_start - 650'000);
       }),
       Then::Raise, nullptr, false},
      {"backing off",
       at_limit_and([](Watchdog& w) { w.state.backoff_until_s = w.clock.since_start / 1000 + 1; }),
       Then::Hold, "backing off after a failed attempt", true},
      {"back-off just over",
       at_limit_and([](Watchdog& w) { w.state.backoff_until_s = w.clock.since_start / 1000; }),
       Then::Attempt, nullptr, false},
      {"policy", at_limit_and([](Watchdog&) { idle_clockout_enabled = false; }), Then::Hold,
       "idle clock-out disabled by policy", true},
      {"idle warning on screen",
       at_limit_and([](Watchdog& w) {
         // This deadline is in Unix milliseconds, unlike the clock-in, raise and presence times,
         // which count from the start of the run.
         suppress_until_ms = static_cast<std::int64_t>(w.clock.unix.load()) + 1;
       }),
       Then::Hold, "idle warning on screen", true},
      {"idle warning just over",
       at_limit_and([](Watchdog& w) {
         suppress_until_ms = static_cast<std::int64_t>(w.clock.unix.load());
       }),
       Then::Attempt, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_attendance_state_for_tests();
    // The hook variables are set back by hand next to the attendance reset, so one row's blind
    // hooks or repair tick cannot decide the next row.
    hooks_missing = false;
    hook_repair_paused_until = 0;
    last_reinstall_request_tick = 0;
    attempts.clear();
    app.clear();
    clocked_in_long_ago();
    // The setup has to follow clocked_in_long_ago, which replaces the watchdog state and would
    // discard the row's flags.
    c.setup(*this);
    log.clear();
    pass();

    EXPECT_EQ(attempts.size(), c.then == Then::Attempt ? 1u : 0u);
    bool raised = !app.requests().empty();
    EXPECT_EQ(raised, c.then == Then::Raise);
    if (c.then == Then::Hold) {
      EXPECT_EQ(state.last_hold_reason, c.reason);
    } else {
      EXPECT_FALSE(state.last_hold_reason.has_value());
    }
    if (c.then == Then::EpisodeReset) {
      EXPECT_FALSE(state.episode_handled);
      EXPECT_FALSE(state.not_ours);
    }
    if (c.logged) {
      auto idle_now = idle_seconds();
      // Whether a hold is logged is a separate column because "below threshold" and "already
      // handled this idle episode" are remembered but not written to the log.
      EXPECT_EQ(holds_logged(),
                Strings{fmt::format("[auto_clockout] idle {}s ≥ {}s but holding: {} (gen=1)",
                                    idle_now, kLimit, c.reason)});
    } else {
      EXPECT_TRUE(holds_logged().empty());
    }
  }
}

TEST_F(Watchdog, RaisesTheWindowForBlindHooksThenWaits) {
  clocked_in_long_ago();
  idle_for(900);
  hooks_missing = true;
  idle_clockout_enabled = false;  // the raise comes before the policy test
  pass();
  // The order matters to the check: the window is restored and shown before it is given focus, and
  // the request for attention comes last.
  EXPECT_EQ(app.requests(), (Strings{"unminimize main", "show main", "set_focus main",
                                     "attention_informational main"}));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, kEventIdleCheck);
  EXPECT_EQ(dump_json(app.events()[0].payload), R"({"idleSeconds":900,"hookState":"failed"})");
  EXPECT_EQ(messages_containing("raising the window"),
            Strings{"[auto_clockout] idle 900s ≥ 720s but the input hook is in the 'failed' "
                    "state — raising the window and waiting 90s for the user before clocking "
                    "out (gen=1)"});

  // Waiting for the user: held, logged once, no second raise.
  app.clear();
  // 17 passes of 5 s reach 85 s after the raise, still inside the 90 s wait.
  for (int i = 0; i < 17; ++i) {
    clock.advance(5'000);
    pass();
  }
  EXPECT_TRUE(app.requests().empty());
  EXPECT_EQ(holds_logged().size(), 1u);
  // 90 s after the raise the policy holds it.
  clock.advance(5'000);
  pass();
  // The wait is over, so the decision moves on to the tests behind it. With the policy off that
  // ends in another hold, which keeps the generation open for the rest of the test.
  EXPECT_EQ(state.last_hold_reason, "idle clock-out disabled by policy");
  EXPECT_TRUE(attempts.empty());

  // Hooks back: the raise is forgotten; blind again later, the window is raised anew.
  hooks_missing = false;
  // One pass with working hooks is enough to drop the raise; without it the old raise would count
  // as waited out and the window would not come up again.
  pass();
  EXPECT_FALSE(state.window_raised);
  hooks_missing = true;
  pass();
  EXPECT_EQ(app.requests().size(), 4u);
}

TEST_F(Watchdog, NothingIsRaisedInGraceOrForAnotherDevice) {
  clocked_in_long_ago();
  hooks_missing = true;
  clock_in_ms = clock.since_start - 1'000;
  idle_for(900);
  pass();
  session_foreign = true;
  // Moves the clock-in back out of the grace period, so that in the second pass only the foreign
  // session can prevent the raise.
  clock_in_ms = 0;
  pass();
  EXPECT_TRUE(app.requests().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(state.window_raised);
}

TEST_F(Watchdog, WindowRaiseWithoutAMainWindowStillWaits) {
  app.has_main = false;
  clocked_in_long_ago();
  idle_for(900);
  hooks_missing = true;
  pass();
  // The event goes out even without a window to show, and the raise is still noted, so the next
  // pass waits instead of emitting again.
  EXPECT_EQ(event_names(), Strings{std::string(kEventIdleCheck)});
  EXPECT_TRUE(app.requests().empty());
  clock.advance(5'000);
  pass();
  EXPECT_EQ(state.last_hold_reason, "input hook failed — window raised, waiting for the user");
}

TEST_F(Watchdog, HoldingReasonIsLoggedOnlyWhenItChanges) {
  clocked_in_long_ago();
  idle_for(900);
  idle_clockout_enabled = false;
  pass();
  clock.advance(5'000);
  pass();
  EXPECT_EQ(holds_logged().size(), 1u);

  // "below threshold" is never logged, and does not stop the next reason from being logged.
  log.clear();
  idle_clockout_enabled = true;
  idle_for(100);
  // This pass replaces the remembered policy reason with "below threshold" without logging it.
  pass();
  // A clock-in at this instant starts the 120 s grace, so the next pass has a new reason although
  // the idle time is 900 s.
  clock_in_ms = clock.since_start.load();
  idle_for(900);
  pass();
  EXPECT_EQ(holds_logged(),
            Strings{"[auto_clockout] idle 900s ≥ 720s but holding: clock-in grace (gen=1)"});
}

TEST_F(Watchdog, KeepAliveTiming) {
  clocked_in_long_ago(/*keep_alives_due=*/true);
  keepalive_secs = 120;
  auto keep_alives = [&] {
    return std::count(api.calls.begin(), api.calls.end(), "keep_alive");
  };
  // A successful one, then the next keepalive_secs later.
  pass();
  // Sent at 200 s because the due time was 0, which puts the next one at 320 s: the pass at 315 s
  // stays quiet and the one at 320 s sends.
  EXPECT_EQ(keep_alives(), 1);
  clock.advance(115'000);
  pass();
  EXPECT_EQ(keep_alives(), 1);
  clock.advance(5'000);
  pass();
  EXPECT_EQ(keep_alives(), 2);
  EXPECT_EQ(messages_containing("keep-alive ok").back(),
            "[auto_clockout] keep-alive ok gen=1 idle=0s clockedIn=Some(true) "
            "ownedElsewhere=Some(false)");

  // A failed one is retried 60 s later, whatever keepalive_secs says.
  keepalive_secs = 900;
  api.keep_alives = {err("keep-alive transport error: refused")};
  // Brings the clock to 440 s, the due time set with the earlier 120 s interval; changing
  // keepalive_secs does not move a time already set. The failure makes the next one due at 500 s,
  // so 495 s is too early.
  clock.advance(120'000);
  pass();
  EXPECT_EQ(keep_alives(), 3);
  EXPECT_EQ(messages_containing("keep-alive failed").back(),
            "[auto_clockout] keep-alive failed gen=1, retry in 60s: keep-alive transport error: "
            "refused");
  clock.advance(55'000);
  pass();
  EXPECT_EQ(keep_alives(), 3);
  clock.advance(5'000);
  pass();
  EXPECT_EQ(keep_alives(), 4);

  // A new generation sends one at once.
  set_clock_status(false);
  pass();
  EXPECT_EQ(keep_alives(), 4);  // none while clocked out
  // The last success left the next keep-alive 900 s away. The pass 5 s later sends one anyway
  // because the generation has changed.
  set_clock_status(true);
  clock.advance(5'000);
  pass();
  EXPECT_EQ(keep_alives(), 5);
}

TEST_F(Watchdog, ServerClosedOncePerGeneration) {
  clocked_in_long_ago(/*keep_alives_due=*/true);
  keepalive_secs = 60;
  KeepAliveReply closed{false, std::nullopt, 0};
  // Two identical replies, so that the second can show that the event and the log line are not
  // repeated within the generation.
  api.keep_alives = {closed, closed};
  pass();
  clock.advance(60'000);
  pass();
  EXPECT_EQ(event_names(), Strings{std::string(kEventServerClosed)});
  EXPECT_EQ(dump_json(app.events()[0].payload), "{}");
  EXPECT_EQ(messages_containing("server reports no open session").size(), 1u);
  EXPECT_TRUE(clocked_in.load());  // the web interface re-reads the status itself

  // A NoOpenSession afterwards in the same generation emits nothing more.
  idle_for(900);
  outcomes = {IdleCloseOutcome{Kind::NoOpenSession, {}}};
  clock.advance(5'000);
  pass();
  EXPECT_EQ(event_names().size(), 1u);
  // The attempt's NoOpenSession does clear the clocked-in flag, unlike the keep-alive reply above;
  // only the event is held back as already sent.
  EXPECT_FALSE(clocked_in.load());

  // A new clock-in makes the event possible again, from an attempt too.
  set_clock_status(true);
  // set_clock_status stamped the current time, which would put the attempt inside the grace
  // period; 0 moves the new generation's start out of it.
  clock_in_ms = 0;
  outcomes = {IdleCloseOutcome{Kind::NoOpenSession, {}}};
  clock.advance(5'000);
  idle_for(900);
  pass();
  EXPECT_EQ(event_names(), (Strings{std::string(kEventServerClosed),
                                    std::string(kEventServerClosed)}));
}

TEST_F(Watchdog, AttemptOutcomes) {
  struct Case {
    const char* name;
    Result<IdleCloseOutcome> outcome;
    bool overtaken;  // a new clock-in during the attempt
    bool clocked_in_after;
    bool episode_handled;
    Strings events;
    Strings logged;
  };
  // Closed, no open session and not ours mark the episode handled, so it is not tried again while
  // the idle time lasts. Aborted and failed leave it open for another attempt. The clocked-in flag
  // is cleared only by the first two, and in the overtaken row not even then.
  const Case cases[] = {
      {"closed", IdleCloseOutcome{Kind::ClockedOut, {}}, false, false, true, {}, {}},
      {"closed, overtaken by a new clock-in", IdleCloseOutcome{Kind::ClockedOut, {}}, true, true,
       true, {}, {}},
      {"no open session", IdleCloseOutcome{Kind::NoOpenSession, {}}, false, false, true,
       {std::string(kEventServerClosed)},
       {"[auto_clockout] server had no open session at idle clock-out (gen=1) — standing down"}},
      {"aborted", IdleCloseOutcome{Kind::Aborted, "user input resumed"}, false, true, false, {},
       {"[auto_clockout] clock-out aborted at the last moment: user input resumed (gen=1)"}},
      {"not ours", IdleCloseOutcome{Kind::NotOurs, "clock-out 409"}, false, true, true,
       {std::string(kEventSessionForeign)},
       {"[auto_clockout] session owned by another device — idle clock-out paused (clock-out 409)",
        "[auto_clockout] idle clock-out not ours: SESSION_OWNED_BY_OTHER_DEVICE (clock-out 409, "
        "gen=1) — standing down"}},
      {"failed", err("clock-out 500: boom"), false, true, false, {},
       {"[auto_clockout] attempt failed, will retry: clock-out 500: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_attendance_state_for_tests();
    app.clear();
    attempts.clear();
    clocked_in_long_ago();
    idle_for(900);
    // A leftover reason is planted so that each row proves an attempt clears it, whatever the
    // outcome.
    state.last_hold_reason = "idle warning on screen";
    outcomes = {c.outcome};
    on_attempt = [&] {
      if (!c.overtaken) return;
      // Going out and in again makes generation 2 while the attempt still carries generation 1.
      // The pass must notice this and not clock out the new generation on the old result.
      set_clock_status(false);
      set_clock_status(true);
    };
    log.clear();
    pass();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0], (std::pair<std::uint64_t, std::uint64_t>{1, kLimit}));
    EXPECT_EQ(clocked_in.load(), c.clocked_in_after);
    EXPECT_EQ(state.episode_handled, c.episode_handled);
    EXPECT_EQ(event_names(), c.events);
    EXPECT_FALSE(state.last_hold_reason.has_value());
    Strings logged;
    // rfind with position 0 is a prefix test. It drops the line that the new clock-in of the
    // overtaken row writes, which does not come from the outcome.
    for (const auto& m : log.messages())
      if (m.rfind("[auto_clockout] clocked in", 0) != 0) logged.push_back(m);
    EXPECT_EQ(logged, c.logged);
  }
  // The callback refers to the loop's row, which no longer exists after the loop, so it must not
  // be left in place.
  on_attempt = nullptr;
}

TEST_F(Watchdog, FailedAttemptBacksOffThirtySeconds) {
  clocked_in_long_ago();
  idle_for(900);
  outcomes = {err("clock-out transport error: refused")};
  pass();
  // The failure at 200 s sets the back-off to 230 s. These five passes run from 205 to 225 s and
  // hold; the one after them lands on 230 s and tries again.
  for (int i = 0; i < 5; ++i) {
    clock.advance(5'000);
    pass();
    EXPECT_EQ(state.last_hold_reason, "backing off after a failed attempt");
  }
  clock.advance(5'000);
  pass();
  EXPECT_EQ(attempts.size(), 2u);
}

TEST_F(Watchdog, NotOursStandsDownUntilTheSessionIsOursAgain) {
  clocked_in_long_ago();
  idle_for(900);
  outcomes = {IdleCloseOutcome{Kind::NotOurs, "pre-close probe"}};
  pass();
  EXPECT_TRUE(session_foreign.load());
  clock.advance(5'000);
  pass();
  EXPECT_EQ(attempts.size(), 1u);  // the episode is handled

  // A keep-alive reply that the session is this device's again lets the episode be tried anew.
  api.keep_alives = {KeepAliveReply{true, false, 905}};
  // An aborted attempt leaves the episode open, which the next stage needs in order to make its
  // third attempt.
  outcomes = {IdleCloseOutcome{Kind::Aborted, "user input resumed"}};
  // The fixture had put keep-alives off for good. Making one due now lets a single pass read the
  // reply, lift the stand-down and go on to the attempt, so the keep-alive has to come before the
  // idle decision.
  state.keepalive_due_s = 0;
  clock.advance(5'000);
  pass();
  EXPECT_FALSE(session_foreign.load());
  EXPECT_EQ(messages_containing("session owned by this device (keep-alive)").size(), 1u);
  EXPECT_EQ(attempts.size(), 2u);

  // Without such a reply the stand-down lasts until the employee returns.
  outcomes = {IdleCloseOutcome{Kind::NotOurs, "pre-close probe"}};
  clock.advance(5'000);
  pass();
  // Clearing the shared flag directly removes the foreign hold but not the handled mark of the
  // episode, so the three passes make no attempt.
  session_foreign = false;
  for (int i = 0; i < 3; ++i) {
    clock.advance(5'000);
    pass();
  }
  EXPECT_EQ(attempts.size(), 3u);
  idle_for(0);
  // This pass at zero idle is needed: it is what ends the episode. Going straight back to 900 s
  // would leave it handled.
  pass();
  idle_for(900);
  pass();
  EXPECT_EQ(attempts.size(), 4u);
}

TEST_F(Watchdog, StartsAGenerationForAnAgentAlreadyClockedIn) {
  clock.since_start = 0;
  clock_in();  // generation 1, before the thread reads the generation
  state = new_watchdog_state();
  log.clear();
  clock.advance(5'000);
  pass();
  EXPECT_EQ(clock_generation.load(), 2u);
  // The start is the time of the pass, not of the earlier clock-in at 0 ms, so the grace period
  // runs from when the watchdog first saw the agent clocked in.
  EXPECT_EQ(clock_in_ms.load(), 5'000u);
  EXPECT_EQ(log.messages().front(),
            "[auto_clockout] clocked in — generation 2 (watchdog); idle clock-out grace 120s");

  // A clock-in between the thread's start and its first pass brings its own generation.
  reset_attendance_state_for_tests();
  // The state is made before the clock-in here, so the generation it remembers is out of date by
  // the first pass. That difference shows the clock-in has its own generation and no second one is
  // started.
  state = new_watchdog_state();
  clock_in();
  log.clear();
  pass();
  EXPECT_EQ(clock_generation.load(), 1u);
  EXPECT_TRUE(messages_containing("(watchdog)").empty());
}

TEST_F(Watchdog, ClockedOutPassesDoNothing) {
  state = new_watchdog_state();
  idle_for(900);
  for (int i = 0; i < 3; ++i) {
    clock.advance(5'000);
    pass();
  }
  EXPECT_TRUE(api.calls.empty());
  EXPECT_TRUE(attempts.empty());
  // The flag has to survive these passes, since it is how a later pass recognises that the agent
  // has gone from clocked out to clocked in.
  EXPECT_TRUE(state.was_clocked_out);
}

}  // namespace
}  // namespace qv::desktop
