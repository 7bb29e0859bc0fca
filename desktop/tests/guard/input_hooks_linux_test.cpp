// The Linux input hooks against a real X server (the test command runs them under Xvfb): input
// synthesised with xdotool comes from an XTEST device, so it moves the hook tick but not the
// genuine-input tick; the XScreenSaver idle time gives the system's last input.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "guard/input_hooks.h"
#include "guard/system_events.h"
#include "support/eventually.h"
#include "support/log_capture.h"

extern char** environ;

namespace qv::desktop {
namespace {

using testing::eventually;

// Runs xdotool with `args` and waits for it; its exit status. (Its absolute mousemove warps the
// pointer, which is no device input: the tests move it relatively.)
int xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XInputHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    log = new testing::LogCapture();  // kept: the hook threads log until the process ends
    start_input_hooks();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (the test command runs "
                      "them under Xvfb)";
    ASSERT_TRUE(eventually([] { return hook_install_count.load() >= 1; }));
  }
  // Sends input and waits until a hook callback has seen it; false when none came.
  static bool send_and_see(const std::vector<std::string>& args) {
    std::uint64_t before = last_hook_event_tick.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the tick move on
    if (xdotool(args) != 0) return false;
    return eventually([before] { return last_hook_event_tick.load() > before; });
  }
  static testing::LogCapture* log;
};
testing::LogCapture* XInputHooks::log = nullptr;

TEST_F(XInputHooks, XtestInputIsSeenAsInjected) {
  HookInstallOutcome o = unpack_hook_install(hook_install_result.load());
  EXPECT_TRUE(o.keyboard_new && o.mouse_new);
  EXPECT_FALSE(hooks_missing.load());

  std::uint64_t genuine = last_genuine_input_tick.load();
  EXPECT_NE(genuine, 0u);  // set by start_input_hooks: idle time counts from launch
  EXPECT_TRUE(send_and_see({"mousemove_relative", "--", "17", "23"}));
  EXPECT_TRUE(send_and_see({"key", "shift"}));
  EXPECT_TRUE(send_and_see({"click", "1"}));
  EXPECT_EQ(last_genuine_input_tick.load(), genuine);
  EXPECT_FALSE(genuine_input_seen.load());
}

TEST_F(XInputHooks, TheScreenSaverIdleTimeGivesTheLastInput) {
  auto t0 = static_cast<std::uint32_t>(system_tick_ms());
  ASSERT_TRUE(send_and_see({"mousemove_relative", "--", "-4", "-5"}));
  std::optional<std::uint32_t> last_input = system_last_input_time();
  ASSERT_TRUE(last_input.has_value());
  // The input came after t0, and the 32-bit tick is on the same clock as the hook ticks.
  EXPECT_GE(static_cast<std::int32_t>(*last_input - t0), 0);
  EXPECT_LE(static_cast<std::int32_t>(*last_input - static_cast<std::uint32_t>(system_tick_ms())),
            0);
}

TEST_F(XInputHooks, AReinstallReplacesBothHooksAndARepeatIsRateLimited) {
  std::uint32_t installs = hook_install_count.load();
  // A resume announced twice: one reinstall, the second request refused.
  handle_system_event(SystemEvent::Resumed);
  handle_system_event(SystemEvent::Resumed);
  ASSERT_TRUE(eventually([&] { return hook_install_count.load() > installs; }));
  HookInstallOutcome o = unpack_hook_install(hook_install_result.load());
  EXPECT_EQ(o.reason, InstallReason::Reinstall);
  EXPECT_TRUE(o.keyboard_new && o.mouse_new);
  auto messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[windows_input] hook reinstall requested (resume from sleep)"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[windows_input] reinstall request (resume from sleep) rate-limited"),
            messages.end());

  EXPECT_TRUE(send_and_see({"key", "ctrl"}));  // the new hooks see input
}

}  // namespace
}  // namespace qv::desktop
