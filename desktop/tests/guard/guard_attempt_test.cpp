// Traces of the idle clock-out attempt against a scripted REST client: where it aborts, what the
// pre-close probe decides, the 401 → refresh → retry path, and the generation gate on the task
// stop.
#include <gtest/gtest.h>

#include "app/agent_id.h"
#include "guard/auto_clockout.h"
#include "support/fake_app.h"
#include "support/fake_guard_api.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using testing::FakeApp;
using testing::FakeGuardApi;
using Kind = IdleCloseOutcome::Kind;
using Calls = std::vector<std::string>;

// Below the 900 idle seconds the fixture sets up. It appears as threshold=720s in the expected log
// lines.
constexpr std::uint64_t kLimit = 720;

// Starts each test with an employee clocked in and idle for 900 s, so that an undisturbed attempt
// closes the session. A test then changes one condition, through the state, the clock or the
// scripted API, and checks the calls, log lines and events that result.
class IdleClockOut : public testing::GuardTest {
 protected:
  // The clock moves forward as far as the idle time: clocked in at 10,000 ms, now at 910,000 ms,
  // idle since 10,000 ms. The idle time is capped at the clock-in, so a smaller advance here would
  // lower the 900 s that the tests expect. The log is cleared last, so that it holds just what the
  // attempt writes.
  IdleClockOut() {
    clock.since_start = 10'000;
    generation = clock_in();
    clock.advance(900'000);
    idle_for(900);
    log.clear();
  }

  // Passes the generation saved at clock-in. If the state has since moved to a newer clock-in, the
  // saved number is stale, and that is how the attempt notices.
  Result<IdleCloseOutcome> attempt() {
    return try_idle_clock_out(app, api, generation, kLimit);
  }
  // Filters by event name, so other events the app may have emitted don't disturb the counts.
  std::vector<FakeApp::Emitted> clocked_out_events() const {
    std::vector<FakeApp::Emitted> out;
    for (auto& e : app.events())
      if (e.event == kEventNativeClockedOut) out.push_back(e);
    return out;
  }

  // The attempt clocked out with `sent` idle seconds, logged the POST with `logged` (from "gen="
  // to the hook state) and told the page the employee stopped at `clocked_out_at`.
  void expect_capped_close(Result<IdleCloseOutcome> result, std::uint64_t sent,
                           const std::string& logged, const std::string& clocked_out_at) {
    // A failed ASSERT returns from this helper but not from the test that called it. Here that is
    // enough, because each caller makes this its last statement.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->kind, Kind::ClockedOut);
    // Index 2 is the first clock-out request: keep_alive and current_auth come before it in every
    // attempt that gets that far.
    EXPECT_EQ(api.calls[2], "clock_out idle=" + std::to_string(sent) + " token=t1");
    // Comparing with a one-element list also checks that the POST was logged exactly once.
    EXPECT_EQ(messages_starting("[auto_clockout] POST clock-out"),
              Calls{"[auto_clockout] POST clock-out " + logged + " agent=" + current_agent_id() +
                    " version=1.0.26"});
    auto events = clocked_out_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["clockedOutAt"], clocked_out_at);
  }

  FakeApp app;
  FakeGuardApi api;
  std::uint64_t generation = 0;
};

// A disturbance of the attendance state, made at one point of the attempt.
enum class Disturb { ClockOut, NewClockIn, Input, Foreign };

// Changes the same global state that the attempt reads, so it can run before the attempt or from
// inside one of its API calls.
void disturb(Disturb what) {
  switch (what) {
    case Disturb::ClockOut:
      set_clock_status(false);
      break;
    case Disturb::NewClockIn:
      // Setting true while already clocked in changes nothing, so the clock-out must come first
      // for this to count as a new clock-in. Afterwards the employee is clocked in again, and the
      // generation is what tells the two sessions apart.
      set_clock_status(false);
      set_clock_status(true);
      break;
    case Disturb::Input:
      // Moves the last input to the current tick, which ends the idle period.
      last_genuine_input_tick = guard_clock().tick_ms();
      break;
    case Disturb::Foreign:
      session_foreign = true;
      break;
  }
}

// The state is checked at three points: before the first call, after current_auth and just before
// the clock-out, and after a refresh before the retry. A change made during a call shows at the
// next check, so input during keep_alive still lets current_auth run and is caught before the
// POST.
TEST_F(IdleClockOut, AbortsAtEachReCheck) {
  struct Case {
    const char* name;
    const char* during;  // the call during which the state changes; "" = before the attempt
    Disturb what;
    const char* reason;
    Calls calls;
  };
  const Calls after_probe = {"keep_alive", "current_auth"};
  // The first clock-out was answered 401 and the refresh followed. A fifth entry would mean that
  // the retry went out in spite of the change.
  const Calls after_refresh = {"keep_alive", "current_auth", "clock_out idle=900 token=t1",
                               "refresh"};
  const Case cases[] = {
      {"clocked out before", "", Disturb::ClockOut, "no longer clocked in", {}},
      {"new clock-in before", "", Disturb::NewClockIn, "a new clock-in happened", {}},
      {"input before", "", Disturb::Input, "user input resumed", {}},
      {"foreign before", "", Disturb::Foreign, "session owned by another device", {}},
      {"input during the probe", "keep_alive", Disturb::Input, "user input resumed", after_probe},
      {"clock-out before the second check", "current_auth", Disturb::ClockOut, "no longer clocked in",
       after_probe},
      {"new clock-in during the refresh", "refresh", Disturb::NewClockIn,
       "a new clock-in happened", after_refresh},
      {"input during the refresh", "refresh", Disturb::Input, "user input resumed",
       after_refresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state for each row.
    reset_attendance_state_for_tests();
    // The generation has to be taken again after the reset, or the attempt would compare a number
    // from the previous row.
    generation = clock_in();
    clock.advance(900'000);
    idle_for(900);
    // Replacing the whole fake also drops the previous row's on_call, which holds a reference to
    // that row's local string.
    api = FakeGuardApi{};
    app.clear();
    // The 401 leads the refresh rows to the refresh call. The other rows abort before any
    // clock-out and never use it.
    api.clock_outs = {{ClockOutReply::Kind::Unauthorized, {}}};
    std::string during = c.during;
    if (during.empty()) {
      disturb(c.what);
    } else {
      // The hook gets the bare call name, while api.calls records the arguments as well.
      api.on_call = [&, what = c.what](const std::string& call) {
        if (call == during) disturb(what);
      };
    }
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->kind, Kind::Aborted);
    // An abort is a successful result with a reason, not an error, hence the ok() check above.
    EXPECT_EQ(result->detail, c.reason);
    EXPECT_EQ(api.calls, c.calls);
    EXPECT_TRUE(clocked_out_events().empty());
  }
}

// The probe can end the attempt in two ways: the session is owned elsewhere, or no session is
// open. A failed probe or missing flags don't stop the close. The rows share one clock-in, which
// works because the attempt leaves the clocked-in flag set, so each line says gen=1.
TEST_F(IdleClockOut, ProbeDecidesWhetherToGoOn) {
  struct Case {
    const char* name;
    Result<KeepAliveReply> probe;
    // The flag has to be set during the call: set earlier, it would abort the attempt before the
    // probe. The reply saying the session is ours must then clear it again.
    bool foreign_during_probe;  // the web interface marks the session foreign meanwhile
    std::optional<Kind> ends;   // nullopt: the close goes on to ClockedOut
    const char* detail;
    bool foreign_after;
    const char* probe_line;
  };
  const Case cases[] = {
      {"owned elsewhere", KeepAliveReply{true, true, 900}, false, Kind::NotOurs,
       "pre-close probe", true,
       "[auto_clockout] pre-close probe gen=1 idle=900s clockedIn=Some(true) "
       "ownedElsewhere=Some(true)"},
      {"ours again, no session", KeepAliveReply{false, false, 900}, true, Kind::NoOpenSession,
       "", false,
       "[auto_clockout] pre-close probe gen=1 idle=900s clockedIn=Some(false) "
       "ownedElsewhere=Some(false)"},
      {"flags absent", KeepAliveReply{std::nullopt, std::nullopt, std::nullopt}, false,
       std::nullopt, "", false,
       "[auto_clockout] pre-close probe gen=1 idle=omitted clockedIn=None ownedElsewhere=None"},
      {"still open and ours", KeepAliveReply{true, false, 900}, false, std::nullopt, "", false,
       "[auto_clockout] pre-close probe gen=1 idle=900s clockedIn=Some(true) "
       "ownedElsewhere=Some(false)"},
      {"probe failed", err("keep-alive 500: boom"), false, std::nullopt, "", false,
       "[auto_clockout] pre-close probe failed (gen=1), clocking out anyway: keep-alive 500: "
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "owned elsewhere" row leaves this true, which would abort the next row at the first
    // check.
    session_foreign = false;
    api = FakeGuardApi{};
    app.clear();
    log.clear();
    api.keep_alives = {c.probe};
    if (c.foreign_during_probe) {
      api.on_call = [](const std::string& call) {
        if (call == "keep_alive") session_foreign = true;
      };
    }
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->kind, c.ends.value_or(Kind::ClockedOut));
    EXPECT_EQ(result->detail, c.detail);
    EXPECT_EQ(session_foreign.load(), c.foreign_after);
    auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // The probe's line must come first, ahead of any line about a change of ownership that the
    // same reply causes.
    EXPECT_EQ(messages[0], c.probe_line);
    if (c.ends) {
      // Not even current_auth is called: the probe's answer is acted on before the credentials are
      // fetched.
      EXPECT_EQ(api.calls, Calls{"keep_alive"});  // no clock-out request
    } else {
      EXPECT_EQ(api.calls[2], "clock_out idle=900 token=t1");
    }
  }
}

// The line is tied to a change of the flag, not to each reply. The first reply turns it from false
// to true and logs once.
TEST_F(IdleClockOut, ProbeFlagChangesAreLoggedOnce) {
  api.keep_alives = {KeepAliveReply{true, true, 900}};
  (void)attempt();
  EXPECT_EQ(messages_starting("[auto_clockout] session "),
            Calls{"[auto_clockout] session owned by another device — idle clock-out paused "
                  "(pre-close probe)"});
  // A probe that repeats what the flag already says logs nothing.
  log.clear();
  // The first attempt left the flag true. With it false again, a reply of "not owned elsewhere" is
  // no change.
  session_foreign = false;
  api.keep_alives = {KeepAliveReply{false, false, 900}};
  (void)attempt();
  EXPECT_TRUE(messages_starting("[auto_clockout] session ").empty());
}

// Covers the replies to the first clock-out and to the retry. A 401 leads to one refresh and one
// retry with the new token, and a second 401 is an error instead of another round. Other replies
// mean the same on the retry as on the first request.
TEST_F(IdleClockOut, ClockOutReplyDecidesTheOutcome) {
  using R = ClockOutReply::Kind;
  struct Case {
    const char* name;
    std::deque<ClockOutReply> replies;
    std::deque<Result<std::string>> refreshes;
    std::optional<Kind> outcome;  // nullopt: an error
    // For NotOurs the detail names the step that found out: "clock-out 409" here, "pre-close
    // probe" when the probe did.
    std::string text;             // the outcome's detail, or the error text
    Calls calls;
  };
  const Calls probe = {"keep_alive", "current_auth"};
  auto with = [&](Calls tail) {
    Calls all = probe;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Case cases[] = {
      {"closed", {{R::Closed, {}}}, {}, Kind::ClockedOut, "", with({"clock_out idle=900 token=t1"})},
      {"not clocked in", {{R::NotClockedIn, {}}}, {}, Kind::NoOpenSession, "",
       with({"clock_out idle=900 token=t1"})},
      {"409 other device", {{R::OwnedByOtherDevice, {}}}, {}, Kind::NotOurs, "clock-out 409",
       with({"clock_out idle=900 token=t1"})},
      {"failure", {{R::Failed, "clock-out 500: boom"}}, {}, std::nullopt, "clock-out 500: boom",
       with({"clock_out idle=900 token=t1"})},
      {"401 then closed", {{R::Unauthorized, {}}, {R::Closed, {}}}, {}, Kind::ClockedOut, "",
       with({"clock_out idle=900 token=t1", "refresh", "clock_out idle=900 token=t2"})},
      {"401 twice", {{R::Unauthorized, {}}, {R::Unauthorized, {}}}, {}, std::nullopt,
       "clock-out unauthorized after refresh",
       with({"clock_out idle=900 token=t1", "refresh", "clock_out idle=900 token=t2"})},
      {"401 then not clocked in", {{R::Unauthorized, {}}, {R::NotClockedIn, {}}}, {},
       Kind::NoOpenSession, "",
       with({"clock_out idle=900 token=t1", "refresh", "clock_out idle=900 token=t2"})},
      {"401, refresh fails", {{R::Unauthorized, {}}}, {err("refresh request failed: HTTP 401")},
       std::nullopt, "refresh request failed: HTTP 401",
       with({"clock_out idle=900 token=t1", "refresh"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api = FakeGuardApi{};
    app.clear();
    log.clear();
    session_foreign = false;
    api.clock_outs = c.replies;
    // Most rows leave this queue empty, and the fake then hands out token t2 by default.
    api.refreshes = c.refreshes;
    auto result = attempt();
    if (c.outcome) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->kind, *c.outcome);
      EXPECT_EQ(result->detail, c.text);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.text);
    }
    EXPECT_EQ(api.calls, c.calls);
    // An error row has no outcome, and an empty optional never equals ClockedOut, so those rows
    // expect no event.
    EXPECT_EQ(clocked_out_events().size(), c.outcome == Kind::ClockedOut ? 1u : 0u);
    // The 409 path leaves session_foreign to the watchdog; one POST line whatever the retries.
    EXPECT_FALSE(session_foreign.load());
    EXPECT_EQ(messages_starting("[auto_clockout] POST clock-out").size(), 1u);
  }
}

// Without credentials the attempt ends in an error, not an abort. The probe comes earlier, so
// keep_alive is still among the calls.
TEST_F(IdleClockOut, AuthFailureEndsBeforeAnyClockOut) {
  api.auths = {err("no auth context yet")};
  auto result = attempt();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no auth context yet");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(api.calls, (Calls{"keep_alive", "current_auth"}));
}

// The refresh takes 3 s here, so the retry must send 903 s, not the 900 s of the first request.
// Reusing the old figure with the later clock would place the stop at 09:15:03, 3 s too late.
TEST_F(IdleClockOut, RetryAfterRefreshRecomputesTheIdleTime) {
  // One scripted reply is enough: the retry gets the fake's default, which closes the session.
  api.clock_outs = {{ClockOutReply::Kind::Unauthorized, {}}};
  api.on_call = [&](const std::string& call) {
    if (call == "refresh") clock.advance(3'000);
  };
  auto result = attempt();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(api.calls.back(), "clock_out idle=903 token=t2");
  auto events = clocked_out_events();
  ASSERT_EQ(events.size(), 1u);
  // Now is 09:30:03; the employee stopped 903 s before.
  EXPECT_EQ(events[0].payload["clockedOutAt"], "2026-03-04T09:15:00.000Z");
}

TEST_F(IdleClockOut, PresenceConfirmationCapsTheIdleTimeSent) {
  // This is what makes the expected line say hook=failed instead of hook=healthy.
  hooks_missing = true;
  // The clock stands at 910,000 ms, so presence was confirmed at 710,000 ms. The 200 s that remain
  // are below the 720 s threshold and the close still goes through: the cap changes the time
  // reported, not the decision to close.
  presence_confirmed_ms = static_cast<std::int64_t>(clock.since_start - 200'000);
  // 200 s before now (09:30:00), not 900 s.
  expect_capped_close(attempt(), 200,
                      "gen=1 idle=200s (capped from 900s by confirmed presence) threshold=720s hook=failed",
                      "2026-03-04T09:26:40.000Z");
}

// Idle time from before the clock-in is not part of the session. Reporting all 900 s would put the
// stop 100 s before the start.
TEST_F(IdleClockOut, IdleTimeBeforeTheClockInIsNotSent) {
  // The employee clocked in (from elsewhere) 800 s ago, after 100 s without input here.
  set_clock_status(false);
  // A second clock-in after a clock-out, hence gen=2 in the log line.
  generation = clock_in();
  clock.advance(800'000);
  idle_for(900);
  log.clear();
  // The clock-in's own instant, 800 s before now (09:43:20), not 900 s.
  expect_capped_close(attempt(), 800,
                      "gen=2 idle=800s (capped from 900s by the clock-in) threshold=720s hook=healthy",
                      "2026-03-04T09:30:00.000Z");
}

// The task is stopped after the close, and only if the generation is still the same. After a new
// clock-in the running task may belong to the new session, so it is left alone, while the old
// session's close is still reported as ClockedOut.
TEST_F(IdleClockOut, StopsTheRunningTaskOfTheSameGeneration) {
  struct Case {
    const char* name;
    std::optional<std::string> task;
    bool new_clock_in_during_close;
    bool only_clock_in_again;  // set_clock_status(true) alone, which changes nothing
    Calls stop_calls;
    // Null when no task was stopped. The field is still present in the event.
    OrderedJson stopped;
    const char* done_line;
    bool stop_refused = false;  // the server refuses the task stop
  };
  const Case cases[] = {
      {"project task", "project:abc", false, false, {"stop_task project:abc token=t1"},
       "project:abc",
       "[auto_clockout] native clock-out done, gen=1 idle=900s (from 2026-03-04T09:00:00.000Z) "
       "stopped_task=project:abc"},
      {"personal task", "42", false, false, {"stop_task 42 token=t1"}, "42",
       "[auto_clockout] native clock-out done, gen=1 idle=900s (from 2026-03-04T09:00:00.000Z) "
       "stopped_task=42"},
      {"no task", std::nullopt, false, false, {}, nullptr,
       "[auto_clockout] native clock-out done, gen=1 idle=900s (from 2026-03-04T09:00:00.000Z) "
       "stopped_task=-"},
      {"new clock-in meanwhile", "42", true, false, {}, nullptr,
       "[auto_clockout] native clock-out done, gen=1 idle=900s (from 2026-03-04T09:00:00.000Z) "
       "stopped_task=-"},
      {"clock-in again without a clock-out", "42", false, true, {"stop_task 42 token=t1"}, "42",
       "[auto_clockout] native clock-out done, gen=1 idle=900s (from 2026-03-04T09:00:00.000Z) "
       "stopped_task=42"},
      // A failed stop still counts: the event names the task all the same.
      {"stop refused", "42", false, false, {"stop_task 42 token=t1"}, "42",
       "[auto_clockout] native clock-out done, gen=1 idle=900s (from 2026-03-04T09:00:00.000Z) "
       "stopped_task=42",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the generation count, so that every row can expect gen=1.
    reset_attendance_state_for_tests();
    clock.since_start = 10'000;
    generation = clock_in();
    clock.advance(900'000);
    idle_for(900);
    // Each advance also moves the wall clock, so it is set again here, to 09:15:00 on 2026-03-04.
    // Minus 900 s, that gives the 09:00:00 expected in every row.
    clock.unix = 1'772'615'700'000;
    api = FakeGuardApi{};
    app.clear();
    log.clear();
    api.auths = {FakeGuardApi::auth_with(c.task)};
    if (c.stop_refused) api.task_stops = {err("task stop 500: timer busy")};
    // The change happens while the clock-out request is under way: after the last check before the
    // POST, but before the attempt decides about the task.
    api.on_call = [&](const std::string& call) {
      if (call != "clock_out") return;
      if (c.new_clock_in_during_close) disturb(Disturb::NewClockIn);
      if (c.only_clock_in_again) set_clock_status(true);
    };
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->kind, Kind::ClockedOut);
    Calls stops;
    for (auto& call : api.calls)
      if (call.rfind("stop_task", 0) == 0) stops.push_back(call);
    EXPECT_EQ(stops, c.stop_calls);
    EXPECT_EQ(messages_starting("[auto_clockout] new clock-in after the close").size(),
              c.new_clock_in_during_close ? 1u : 0u);
    EXPECT_EQ(messages_starting("[auto_clockout] native clock-out done"), Calls{c.done_line});
    // Matches the level as well as the text: a refused stop must be a warning, and the attempt
    // still ends as ClockedOut.
    std::size_t warned = 0;
    for (const auto& line : log.lines())
      if (line.level == qv::log::Level::Warn &&
          line.message == "[auto_clockout] stopping task 42 after the close failed: task stop "
                          "500: timer busy")
        ++warned;
    EXPECT_EQ(warned, c.stop_refused ? 1u : 0u);
    auto events = clocked_out_events();
    ASSERT_EQ(events.size(), 1u);
    OrderedJson expected = OrderedJson::object();
    expected["clockedOutAt"] = "2026-03-04T09:00:00.000Z";
    expected["stoppedTaskId"] = c.stopped;
    // Comparing the dumped text covers the whole payload, so an extra or missing field fails too.
    EXPECT_EQ(dump_json(events[0].payload), dump_json(expected));
    // The attempt never clears the flag itself.
    EXPECT_TRUE(clocked_in.load());
  }
}

// The scripted client, except that the context it hands out names the task the shared context
// names, as the real client's does: what one attempt leaves there is what the next one finds.
class ContextTaskApi : public FakeGuardApi {
 public:
  // The base call comes first, so that the call is recorded, the scripted reply used and any
  // on_call hook run before the lock is taken. A hook that locks the same non-recursive mutex
  // would otherwise deadlock.
  Result<RequestAuth> current_auth() override {
    auto auth = FakeGuardApi::current_auth();
    if (auth.ok()) {
      auto& shared = auth_context();
      std::lock_guard<std::mutex> hold(shared.lock);
      auth->taskId = shared.value.taskId;
    }
    return auth;
  }
};

// Returns a copy made under the lock, so the caller can compare it without holding the mutex.
std::optional<std::string> context_task() {
  auto& shared = auth_context();
  std::lock_guard<std::mutex> hold(shared.lock);
  return shared.value.taskId;
}

// After stopping a task the attempt has to remove it from the shared context. If 101 stayed there,
// the second close would stop it again and name it in its event, although nothing was started in
// the new session.
TEST_F(IdleClockOut, ATaskItStoppedIsNotNamedByTheNextClose) {
  ContextTaskApi context_api;
  set_active_task("101");
  auto first = try_idle_clock_out(app, context_api, generation, kLimit);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->kind, Kind::ClockedOut);
  EXPECT_EQ(context_task(), std::nullopt);

  // The employee clocks in again by hand and starts nothing; later the guard closes again.
  set_clock_status(false);
  // The clock-out above is needed for a new generation, since the first close left the clocked-in
  // flag set. The second attempt must then be given this new number.
  std::uint64_t next = clock_in();
  clock.advance(900'000);
  idle_for(900);
  auto second = try_idle_clock_out(app, context_api, next, kLimit);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->kind, Kind::ClockedOut);

  Calls stops;
  for (auto& call : context_api.calls)
    if (call.rfind("stop_task", 0) == 0) stops.push_back(call);
  // One stop over both closes, and it belongs to the first.
  EXPECT_EQ(stops, Calls{"stop_task 101 token=t1"});
  auto events = clocked_out_events();
  ASSERT_EQ(events.size(), 2u);
  // The quotes are part of the expected text: the id goes out as a JSON string, not a number.
  EXPECT_EQ(dump_json(events[0].payload["stoppedTaskId"]), "\"101\"");
  EXPECT_EQ(dump_json(events[1].payload["stoppedTaskId"]), "null");
}

// The attempt may clear the context only while it still names the task it stopped. Clearing it
// regardless would lose 102, and a later close would then leave that task running.
TEST_F(IdleClockOut, ATaskNamedDuringTheStopStaysNamed) {
  ContextTaskApi context_api;
  set_active_task("101");
  // The web interface names another task while the stop of the first is under way.
  context_api.on_call = [](const std::string& call) {
    // Runs inside the stop request, so the context already names 102 when the attempt comes to
    // clear 101.
    if (call == "stop_task") set_active_task("102");
  };
  auto result = try_idle_clock_out(app, context_api, generation, kLimit);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(context_task(), std::optional<std::string>("102"));
}

}  // namespace
}  // namespace qv::desktop
