// The agent's own X connections against an X server of the test's own (an Xvfb it starts and
// stops): a protocol error on one of them is logged and the program goes on, errors on other
// connections still reach the handler that was there before, and a server that goes away ends
// only the connections to it; the input hooks then read "failed" and come back by themselves
// once a server is there again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "guard/input_hooks.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "x_display.h"

extern char** environ;

namespace qv::desktop {
namespace {

using testing::eventually;

// A private Xvfb on a display number of its own.
class PrivateServer {
 public:
  PrivateServer() {
    for (number_ = 410; number_ < 500; ++number_)
      if (!std::filesystem::exists("/tmp/.X" + std::to_string(number_) + "-lock")) break;
  }
  ~PrivateServer() { stop(); }

  std::string name() const { return ":" + std::to_string(number_); }

  bool start() {
    std::string display = name();
    // -noreset: the server keeps its state when its last client closes, so a connection opened
    // right after another one closed finds it up, not in the middle of a reset.
    char* argv[] = {const_cast<char*>("Xvfb"), display.data(), const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"), const_cast<char*>("-noreset"), nullptr};
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv, environ) != 0) return false;
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number_);
    return eventually([&] { return std::filesystem::exists(socket); });
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  int number_ = 410;
  pid_t pid_ = 0;
};

// What reaches the handler that was in place before the agent's.
int foreign_errors = 0;
int count_foreign_error(Display*, XErrorEvent*) {
  ++foreign_errors;
  return 0;
}

// Waits up to a minute: the hooks try again every 30 s after their server went away.
bool within_a_minute(const std::function<bool()>& done) {
  for (int i = 0; i < 3; ++i)
    if (eventually(done)) return true;
  return false;
}

class XConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new PrivateServer();
    if (!server->start()) return;
    setenv("DISPLAY", server->name().c_str(), 1);
    log = new testing::LogCapture();  // kept: the hook threads log until the process ends
    XSetErrorHandler(count_foreign_error);
    xdisplay::install_handlers();
  }
  // The server goes with the suite; the hook threads are left to see it go.
  static void TearDownTestSuite() { server->stop(); }
  void SetUp() override {
    if (!log) GTEST_SKIP() << "Xvfb could not be started";
  }
  static bool logged(const std::string& message) {
    for (const auto& m : log->messages())
      if (m == message) return true;
    return false;
  }
  static PrivateServer* server;
  static testing::LogCapture* log;
};
PrivateServer* XConnections::server = nullptr;
testing::LogCapture* XConnections::log = nullptr;

TEST_F(XConnections, AProtocolErrorOnAnOwnConnectionIsLoggedAndTheProgramGoesOn) {
  Display* own = xdisplay::open("app_lib::test", "[test] own connection");
  ASSERT_NE(own, nullptr);
  XMapWindow(own, 0x3fffff);  // no such window: BadWindow
  XSync(own, False);
  EXPECT_TRUE(logged("[test] own connection: X protocol error 3 (request 8.0) ignored"));
  EXPECT_FALSE(xdisplay::lost(own));
  xdisplay::close(own);

  // Another connection of the process keeps the handler it had.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XMapWindow(other, 0x3fffff);
  XSync(other, False);
  EXPECT_EQ(foreign_errors, 1);
  XCloseDisplay(other);
}

TEST_F(XConnections, ALostServerEndsOnlyItsConnectionsAndTheHooksComeBack) {
  start_input_hooks();
  ASSERT_TRUE(eventually([] { return hook_install_count.load() >= 1; }));
  ASSERT_FALSE(hooks_missing.load());
  Display* own = xdisplay::open("app_lib::test", "[test] connection to a server that goes");
  ASSERT_NE(own, nullptr);

  server->stop();
  XSync(own, False);  // the server is gone: Xlib's own handling would end the process here
  EXPECT_TRUE(xdisplay::lost(own));
  EXPECT_TRUE(logged("[test] connection to a server that goes: connection to the X display lost"));
  xdisplay::close(own);
  EXPECT_TRUE(eventually([] { return hooks_missing.load(); }));
  EXPECT_EQ(hook_state(), HookState::Failed);

  // A server is there again: the hook thread installs its hooks anew by itself.
  std::uint32_t installs = hook_install_count.load();
  ASSERT_TRUE(server->start());
  EXPECT_TRUE(within_a_minute([installs] {
    return hook_install_count.load() > installs && !hooks_missing.load();
  }));
  HookInstallOutcome o = unpack_hook_install(hook_install_result.load());
  EXPECT_TRUE(o.keyboard_new && o.mouse_new);
  // When the health checker asked for that reinstall (the new server's idle reading lies past the
  // last hook event), the state reads "repairing" until the request is 30 s old.
  EXPECT_TRUE(within_a_minute([] { return hook_state() == HookState::Healthy; }));
}

}  // namespace
}  // namespace qv::desktop
