// The session and power listener's portable half: which notifications become which events, the
// wake accounting of unlock and resume, and the emits through the first stored handle.
#include <gtest/gtest.h>

#include "guard/input_hooks.h"
#include "guard/system_events.h"
#include "support/fake_app.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using testing::FakeApp;

// The session and power codes are separate number ranges that overlap, so each value goes through
// both functions. For example, 7 must give Locked as a session change and Resumed as a power
// broadcast, while 8 means Unlocked for the session and nothing for power.
TEST(SystemEventKinds, WindowsNotificationsMapToTheFourEvents) {
  struct Case {
    std::uint64_t wparam;
    std::optional<SystemEvent> session;
    std::optional<SystemEvent> power;
  };
  const Case cases[] = {
      {7, SystemEvent::Locked, SystemEvent::Resumed},  // WTS_SESSION_LOCK / PBT_APMRESUMESUSPEND
      {8, SystemEvent::Unlocked, std::nullopt},        // WTS_SESSION_UNLOCK
      {4, std::nullopt, SystemEvent::Suspending},      // remote disconnect / PBT_APMSUSPEND
      {0x12, std::nullopt, SystemEvent::Resumed},      // PBT_APMRESUMEAUTOMATIC
      {1, std::nullopt, std::nullopt},                 // console connect
      {5, std::nullopt, std::nullopt},                 // logon
      {0xA, std::nullopt, std::nullopt},               // PBT_APMPOWERSTATUSCHANGE
      {0x8013, std::nullopt, std::nullopt},            // PBT_POWERSETTINGCHANGE
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_change_event(c.wparam), c.session) << c.wparam;
    EXPECT_EQ(power_broadcast_event(c.wparam), c.power) << c.wparam;
  }
}

// The handle is static because the first one stored serves the whole process: each test must look
// at that same object. Events therefore pile up across tests, and a test that counts them clears
// the handle first.
class SystemEvents : public testing::GuardTest {
 protected:
  // The wake count is process-wide, so it is set back before each test.
  SystemEvents() { wake_counter = 0; }
  static std::shared_ptr<FakeApp> app;
};
std::shared_ptr<FakeApp> SystemEvents::app = std::make_shared<FakeApp>();

// Runs first: the process-wide handle is stored once and kept.
TEST_F(SystemEvents, EmitsGoThroughTheFirstStoredHandleOnly) {
  emit_system_event(kEventLocked);  // nothing stored yet: dropped without a line
  EXPECT_TRUE(log.lines().empty());

  auto second = std::make_shared<FakeApp>();
  EXPECT_TRUE(store_system_events_app(app));
  // The refused store must leave the first handle in place, which the empty event list of `second`
  // confirms after the next emit.
  EXPECT_FALSE(store_system_events_app(second));
  emit_system_event(kEventLocked);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].event, "system://locked");
  EXPECT_TRUE(app->events()[0].payload.is_null());
  EXPECT_TRUE(second->events().empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[system_events] emitted system://locked"});
  EXPECT_EQ(log.lines()[0].target, "app_lib::system_events");
}

TEST_F(SystemEvents, UnlockAndResumeCountAWakeAndEndARepairPause) {
  struct Case {
    SystemEvent event;
    const char* name;
    std::uint64_t wakes;
  };
  const Case cases[] = {
      {SystemEvent::Locked, "system://locked", 0},
      {SystemEvent::Suspending, "system://suspending", 0},
      {SystemEvent::Unlocked, "system://unlocked", 1},
      {SystemEvent::Resumed, "system://resumed", 1},
  };
  for (const Case& c : cases) {
    app->clear();
    // Reset for each case, or the count would carry over: Resumed would read 2 after the 1 left by
    // Unlocked.
    wake_counter = 0;
    // A pause that ends in the future is never 0, so a 0 found afterwards was written by the
    // handler.
    hook_repair_paused_until = clock.tick + 100'000;
    handle_system_event(c.event);
    ASSERT_EQ(app->events().size(), 1u) << c.name;
    EXPECT_EQ(app->events()[0].event, c.name);
    EXPECT_EQ(wake_counter.load(), c.wakes) << c.name;
    // Compares two truths, so it checks both directions: Unlocked and Resumed must clear the pause
    // to 0, while Locked and Suspending must leave it standing.
    EXPECT_EQ(hook_repair_paused_until.load() == 0, c.wakes == 1) << c.name;
  }
}

TEST_F(SystemEvents, AResumeAnnouncedTwiceGivesTwoEventsAndTwoWakes) {
  app->clear();
  // Codes 0x12 and 7 both map to Resumed and nothing merges them, so one wake-up announced both
  // ways counts 2.
  handle_system_event(*power_broadcast_event(0x12));
  handle_system_event(*power_broadcast_event(7));
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[1].event, "system://resumed");
  EXPECT_EQ(wake_counter.load(), 2u);
}

TEST_F(SystemEvents, ARefusedEmitIsLoggedAtWarn) {
  app->emit_status = err("the event loop no longer runs");
  handle_system_event(SystemEvent::Suspending);
  // The handle is shared by the suite, so the refusal is taken back before the checks, or later
  // emits through it would fail too.
  app->emit_status = {};
  // Exactly one line: a refused emit leaves the warning and no "emitted" line beside it.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, qv::log::Level::Warn);
  EXPECT_EQ(log.lines()[0].message,
            "[system_events] emit system://suspending failed: the event loop no longer runs");
}

}  // namespace
}  // namespace qv::desktop
