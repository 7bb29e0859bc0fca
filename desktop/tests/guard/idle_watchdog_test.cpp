// The idle window waker's passes on a headless app: when it looks at the window, when it wakes
// it, and when an idle episode ends.
#include <gtest/gtest.h>

#include "guard/idle_watchdog.h"
#include "support/fake_app.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using testing::FakeApp;

// One wake sends these three requests in this order. The tests compare whole lists, so a missing,
// extra or reordered request fails.
const std::vector<std::string> kWake = {"unminimize main", "show main", "set_focus main"};

class IdleWaker : public testing::GuardTest {
 protected:
  IdleWaker() { clocked_in = true; }

  // A pass with genuine input `idle_ms` before the current tick.
  void pass_idle(std::uint64_t idle_ms) {
    // The subtraction is unsigned, so the clock must be past `idle_ms`. The result must not be 0
    // either, because a tick of 0 means no input is known and ends the episode.
    last_genuine_input_tick = clock.tick - idle_ms;
    idle_watchdog_pass(app, handled, clock.tick);
  }

  FakeApp app;
  // The caller keeps this flag between passes. It becomes true once an episode is dealt with, by a
  // wake or by finding the window in front.
  bool handled = false;
};

TEST_F(IdleWaker, FirstLookOfAnEpisode) {
  struct Case {
    const char* name;
    std::uint64_t threshold_secs;
    std::uint64_t idle_ms;
    Result<bool> minimized;
    Result<bool> visible;
    bool handled;
    bool woken;
  };
  // Either minimised or not visible is enough for a wake. An unreadable visibility counts as not
  // visible, while an unreadable minimised state counts as not minimised.
  const Case cases[] = {
      {"minimised at the threshold", 600, 600'000, true, true, true, true},
      {"hidden", 600, 700'000, false, false, true, true},
      {"just under the threshold", 600, 599'999, true, false, false, false},
      {"in front", 600, 600'000, false, true, true, false},
      {"threshold under the 30 s floor, 29.9 s idle", 10, 29'999, true, false, false, false},
      {"threshold under the 30 s floor, 30 s idle", 10, 30'000, true, false, true, true},
      {"visibility unreadable", 60, 60'000, false, err("loop gone"), true, true},
      {"minimised state unreadable, visible", 60, 60'000, err("loop gone"), true, true, false},
  };
  for (const Case& c : cases) {
    app.clear();
    // Each case needs a fresh episode: left true by the first case, the flag would keep the second
    // from waking.
    handled = false;
    idle_threshold_secs = c.threshold_secs;
    app.minimized = c.minimized;
    app.visible = c.visible;
    log.clear();
    pass_idle(c.idle_ms);
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(app.requests(), c.woken ? kWake : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(log.messages().size(), c.woken ? 1u : 0u) << c.name;
  }
}

TEST_F(IdleWaker, WakesOncePerEpisodeAndLogsTheIdleTime) {
  idle_threshold_secs = 600;
  app.minimized = true;
  // The log gives whole seconds, rounded down: 601'500 ms is written as 601s.
  pass_idle(601'500);
  // Only the clock moves, so the idle time grows to 606'500 ms and nothing but `handled` holds
  // back a second wake.
  clock.advance(5'000);
  idle_watchdog_pass(app, handled, clock.tick);  // same episode, still minimised
  EXPECT_EQ(app.requests(), kWake);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].target, "app_lib");
  EXPECT_EQ(log.lines()[0].message,
            "[idle_watchdog] idle 601s ≥ 600s, window backgrounded — waking it");

  // Genuine input ends the episode; the next one may wake the window again.
  pass_idle(1'000);
  EXPECT_FALSE(handled);
  pass_idle(600'000);
  // The fake app was not cleared, so its list holds both wakes: 3 + 3 requests.
  EXPECT_EQ(app.requests().size(), 2 * kWake.size());
}

TEST_F(IdleWaker, AnEpisodeEndsOnClockOutOrWithoutATick) {
  idle_threshold_secs = 60;
  for (int end = 0; end < 2; ++end) {
    // Set by hand, so that the pass has something to clear.
    handled = true;
    if (end == 0)
      clocked_in = false;
    else
      last_genuine_input_tick = 0;
    idle_watchdog_pass(app, handled, clock.tick);
    EXPECT_FALSE(handled);
    clocked_in = true;
  }
  clocked_in = false;
  app.minimized = true;
  pass_idle(10'000'000);
  EXPECT_TRUE(app.calls().empty());  // clocked out: the window is never touched
}

TEST_F(IdleWaker, MissingWindowKeepsTheEpisodeOpen) {
  idle_threshold_secs = 60;
  app.has_main = false;
  pass_idle(90'000);
  // The threshold was passed, but with no window to wake the flag stays false and a later pass
  // tries again.
  EXPECT_FALSE(handled);
  EXPECT_TRUE(app.requests().empty());
  app.has_main = true;
  app.minimized = true;
  clock.advance(5'000);
  idle_watchdog_pass(app, handled, clock.tick);
  EXPECT_EQ(app.requests(), kWake);
}

TEST_F(IdleWaker, LoweringTheThresholdMidEpisodeWakesOnTheNextPass) {
  idle_threshold_secs = 600;
  app.minimized = true;
  pass_idle(120'000);
  EXPECT_TRUE(app.requests().empty());
  idle_threshold_secs = 100;
  // Idle time is now 125 s, over the new 100 s threshold; the earlier pass had left `handled`
  // false.
  clock.advance(5'000);
  idle_watchdog_pass(app, handled, clock.tick);
  EXPECT_EQ(app.requests(), kWake);
}

TEST_F(IdleWaker, ATickAheadOfTheClockCountsAsNoIdleTime) {
  idle_threshold_secs = 30;
  handled = true;
  // A plain unsigned difference would wrap to a huge idle time here and wake the window.
  last_genuine_input_tick = clock.tick + 40'000;
  idle_watchdog_pass(app, handled, clock.tick);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(app.calls().empty());
}

}  // namespace
}  // namespace qv::desktop
