// The hidden event window under Windows (run under Wine): session-change and power-broadcast
// messages sent or posted to it become the four events, with the results Windows expects.
#include <gtest/gtest.h>
#include <windows.h>
#include <wtsapi32.h>

#include <chrono>
#include <functional>
#include <thread>

#include "guard/input_hooks.h"
#include "guard/system_events.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace qv::desktop {
namespace {

using testing::eventually;

// One listener serves the whole suite, so the log, the handle and the wake count carry over from
// test to test. Only the window handle belongs to the single test, which looks it up again in
// SetUp.
class EventWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log = new testing::LogCapture();  // kept: the listener logs until the process ends
    app = std::make_shared<testing::FakeApp>();
    start_system_events(app);
  }
  void SetUp() override {
    // The window may not exist yet when start_system_events returns, so the lookup is repeated
    // until it is found. Sending before that would have no target.
    ASSERT_TRUE(eventually([this] {
      window = FindWindowW(L"QorvaSystemEventWindow", L"QorvaSystemEvents");
      return window != nullptr;
    }));
    // Drops what earlier tests left in the shared handle, so that the counts and orders below
    // cover this test's messages only.
    app->clear();
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.event);
    return out;
  }

  HWND window = nullptr;
  static testing::LogCapture* log;
  static std::shared_ptr<testing::FakeApp> app;
};
testing::LogCapture* EventWindow::log = nullptr;
std::shared_ptr<testing::FakeApp> EventWindow::app;

TEST_F(EventWindow, SessionAndPowerMessagesBecomeEvents) {
  struct Case {
    UINT message;
    WPARAM wparam;
    LRESULT result;
    // A null name stands for an empty event list, so such a case fails if anything at all is
    // emitted.
    const char* event;  // nullptr: none
    std::uint64_t wakes;
  };
  const Case cases[] = {
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0, "system://locked", 0},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0, "system://unlocked", 1},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, 0, nullptr, 0},
      {WM_POWERBROADCAST, PBT_APMSUSPEND, TRUE, "system://suspending", 0},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, TRUE, "system://resumed", 1},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, TRUE, "system://resumed", 1},
      {WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, TRUE, nullptr, 0},
  };
  for (const Case& c : cases) {
    app->clear();
    // The wake count runs on through the process, so each case compares the difference. If it
    // starts at 0, the unlock takes it to 1 and the next resume from 1 to 2, and each reads as 1.
    std::uint64_t wakes = wake_counter.load();
    // SendMessageW returns only once the window procedure has handled the message, so the event
    // and the wake count can be checked at once, without waiting.
    LRESULT r = SendMessageW(window, c.message, c.wparam, 0);
    EXPECT_EQ(r, c.result) << c.message << " " << c.wparam;
    EXPECT_EQ(event_names(), c.event ? std::vector<std::string>{c.event}
                                     : std::vector<std::string>{})
        << c.message << " " << c.wparam;
    EXPECT_EQ(wake_counter.load() - wakes, c.wakes) << c.message << " " << c.wparam;
  }
  for (const auto& e : app->events()) EXPECT_TRUE(e.payload.is_null());
}

TEST_F(EventWindow, PostedMessagesArriveInOrderWithNullPayloads) {
  // PostMessageW only queues the message and returns, so this test has to wait for the events.
  // Messages posted from one thread to one window are taken out in the order posted, which the
  // comparison of names relies on.
  ASSERT_TRUE(PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0));
  ASSERT_TRUE(PostMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0));
  ASSERT_TRUE(PostMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0));
  ASSERT_TRUE(PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0));
  ASSERT_TRUE(eventually([this] { return app->events().size() >= 4; }));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"system://locked", "system://suspending",
                                                     "system://resumed", "system://unlocked"}));
  for (const auto& e : app->events()) EXPECT_TRUE(e.payload.is_null());

  // The log is never cleared and holds lines from the whole suite, the start of the listener among
  // them. The lines are therefore searched for, not compared as a full list.
  auto messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[system_events] listener started"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[system_events] emitted system://resumed"),
            messages.end());
}

}  // namespace
}  // namespace qv::desktop
