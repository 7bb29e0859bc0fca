// The low-level hooks under Windows (run under Wine): SendInput input is injected, so it moves
// the hook tick but never the genuine-input tick; a posted reinstall replaces both hooks.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <thread>

#include "guard/input_hooks.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qv::desktop {
namespace {

using testing::eventually;

class LowLevelHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log = new testing::LogCapture();  // kept: the hook threads log until the process ends
    start_input_hooks();
  }
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return hook_install_count.load() >= 1; }));
  }
  // Sends `inputs` and waits until a hook callback has seen them.
  static bool send_and_see(std::vector<INPUT> inputs) {
    std::uint64_t before = last_hook_event_tick.load();
    // Let the tick count move past `before` so the callback's store is visible.
    eventually([before] { return GetTickCount64() > before; });
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) return false;
    return eventually([before] { return last_hook_event_tick.load() > before; });
  }
  static INPUT key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
  }
  static INPUT mouse_move(LONG dx, LONG dy) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = dx;
    in.mi.dy = dy;
    in.mi.dwFlags = MOUSEEVENTF_MOVE;
    return in;
  }
  static testing::LogCapture* log;
};
testing::LogCapture* LowLevelHooks::log = nullptr;

TEST_F(LowLevelHooks, SendInputIsSeenAsInjected) {
  HookInstallOutcome o = unpack_hook_install(hook_install_result.load());
  EXPECT_TRUE(o.keyboard_new && o.mouse_new);
  EXPECT_NE(hook_thread_id.load(), 0u);

  std::uint64_t genuine = last_genuine_input_tick.load();
  EXPECT_NE(genuine, 0u);  // idle time counts from start_input_hooks
  EXPECT_TRUE(send_and_see({key(VK_SHIFT, false), key(VK_SHIFT, true)}));
  EXPECT_TRUE(send_and_see({mouse_move(7, 5)}));
  EXPECT_EQ(last_genuine_input_tick.load(), genuine);
  EXPECT_FALSE(genuine_input_seen.load());
  EXPECT_TRUE(system_last_input_time().has_value());
}

TEST_F(LowLevelHooks, APostedReinstallReplacesBothHooks) {
  std::uint32_t installs = hook_install_count.load();
  ASSERT_TRUE(request_hook_reinstall("test"));
  ASSERT_TRUE(eventually([&] { return hook_install_count.load() > installs; }));
  HookInstallOutcome o = unpack_hook_install(hook_install_result.load());
  EXPECT_EQ(o.reason, InstallReason::Reinstall);
  EXPECT_TRUE(o.keyboard_new && o.mouse_new);
  EXPECT_EQ(hook_state(), HookState::Repairing);  // for 30 s after the request

  std::uint32_t reported = 0;
  log->clear();
  report_hook_status(reported);
  auto messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[windows_input] reinstall: genuine-input idle hooks installed"),
            messages.end());
  EXPECT_TRUE(send_and_see({mouse_move(-3, -2)}));  // the new hooks see input
}

}  // namespace
}  // namespace qv::desktop
