// The shell's restart through its ports: later launches turned away from this process first, the
// web view let go and its browser process awaited (with its time limit) before the new process
// starts; and the tries of a web view start, where only the failures of a data folder still held
// are tried again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restart_order.h"
#include "support/log_capture.h"

namespace {

using qv::shell::RestartPorts;
using qv::shell::StartRetry;
using qv::desktop::testing::LogCapture;

struct FakePorts final : RestartPorts {
  bool awaitable = true;   // the browser process is known
  bool exits = true;       // and ends within the limit
  qv::Status start = {};
  std::vector<std::string> calls;
  void stop_taking_launches() override { calls.push_back("stop taking launches"); }
  bool close_web_view() override {
    calls.push_back("close web view");
    return awaitable;
  }
  bool await_browser_exit(std::chrono::milliseconds limit) override {
    calls.push_back("await browser exit " + std::to_string(limit.count()) + " ms");
    return exits;
  }
  void clean_up() override { calls.push_back("clean up"); }
  qv::Status start_new_process() override {
    calls.push_back("start new process");
    return start;
  }
};

TEST(ShellRestartOrder, LaterLaunchesAndTheWebViewLetGoBeforeTheNewProcessStarts) {
  const std::vector<std::string> waited{"stop taking launches", "close web view", "await browser exit 5000 ms",
                                        "clean up", "start new process"};
  struct Case {
    const char* name;
    bool awaitable, exits;
    qv::Status start;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  } cases[] = {
      {"the browser process ends in time", true, true, {}, waited, {}},
      {"the browser process outlasts the limit", true, false, {}, waited,
       {"[restart] the web view's browser process had not ended after 5000 ms; starting the new process all the same"}},
      {"no browser process to wait for", false, true, {}, {"stop taking launches", "close web view", "clean up", "start new process"}, {}},
      {"the new process cannot be started", true, true, qv::err("access denied"), waited,
       {"[restart] the new process could not be started: access denied"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakePorts ports;
    ports.awaitable = c.awaitable;
    ports.exits = c.exits;
    ports.start = c.start;
    qv::shell::restart_in_order(ports);
    EXPECT_EQ(ports.calls, c.calls) << c.name;
    EXPECT_EQ(log.messages(), c.log) << c.name;
  }
}

TEST(ShellRestartOrder, AStartIsTriedAgainOnlyWhileTheDataFolderMayBeHeld) {
  constexpr std::int32_t kMissing = static_cast<std::int32_t>(0x80070002);  // no runtime
  constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);
  const int kMaxRetries = static_cast<int>(StartRetry::kStartRetryLimit / StartRetry::kStartRetryDelay);
  struct Case {
    const char* name;
    std::vector<std::int32_t> failures;  // the tries' failures in order; the next try passes
    int retried;                         // how many of them were tried again
  } cases[] = {
      {"in use, then invalid state, then the start passes", {StartRetry::kInUse, StartRetry::kInvalidState}, 2},
      {"a missing runtime stands at once", {kMissing}, 0},
      {"another failure stands at once", {kFail}, 0},
      {"in use, then a missing runtime", {StartRetry::kInUse, kMissing}, 1},
      {"in use for longer than the limit", std::vector<std::int32_t>(kMaxRetries + 3, StartRetry::kInUse), kMaxRetries},
  };
  for (const auto& c : cases) {
    StartRetry retry;
    int retried = 0;
    for (std::int32_t hr : c.failures) {
      auto delay = retry.after_failure(hr);
      if (!delay) break;
      EXPECT_EQ(*delay, StartRetry::kStartRetryDelay) << c.name;
      ++retried;
    }
    EXPECT_EQ(retried, c.retried) << c.name;
  }
}

}  // namespace
