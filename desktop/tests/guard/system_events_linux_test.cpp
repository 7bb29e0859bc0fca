// The logind listener against a private D-Bus daemon standing in for the system bus, with a
// stand-in logind on it: Lock and Unlock of this process's session and PrepareForSleep become
// the events; another session's signals are not heard; without a bus the listener logs and ends;
// a shut-down is held back by the inhibitor taken at start until the program's way out is over,
// and no longer once the listener has lost the bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "guard/system_events.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

extern char** environ;

namespace qv::desktop {
namespace {

using testing::eventually;

namespace fs = std::filesystem;

constexpr const char* kOurSession = "/org/freedesktop/login1/session/c1";
constexpr const char* kOtherSession = "/org/freedesktop/login1/session/c2";

// A dbus-daemon of our own on a socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    dir_ = fs::temp_directory_path() / ("qv-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = dir_ / "bus";
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << socket_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
           "send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    std::string program = "dbus-daemon";
    std::string nofork = "--nofork";
    char* argv[] = {program.data(), config.data(), nofork.data(), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    eventually([this] { return fs::exists(socket_); });
  }
  ~PrivateBus() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0 && fs::exists(socket_); }
  // Ends the daemon: its clients lose the bus.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path dir_;
  fs::path socket_;
  pid_t pid_ = 0;
};

// A stand-in logind: owns org.freedesktop.login1, answers the session lookups with kOurSession,
// answers Inhibit with one end of a pipe (the other end tells when the caller lets it go) and
// sends the signals it is asked for, all from its own thread (sd-bus objects stay on one thread).
class FakeLogind {
 public:
  FakeLogind() {
    if (sd_bus_open_system(&bus_) < 0) return;
    if (sd_bus_add_object(bus_, nullptr, "/org/freedesktop/login1", &FakeLogind::on_call, this) <
            0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
      return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    if (inhibitor_ >= 0) ::close(inhibitor_);
  }
  bool ready() const { return ready_; }

  // The arguments of the Inhibit call ("what who why mode"), empty before one came.
  std::string inhibit_call() const {
    std::lock_guard lock(mu_);
    return inhibit_call_;
  }
  // Whether the descriptor handed out by Inhibit has been closed by every holder.
  bool inhibitor_released() const {
    std::lock_guard lock(mu_);
    if (inhibitor_ < 0) return false;
    pollfd p{inhibitor_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

  // Queues a signal: `member` on `path` with an optional boolean argument.
  void signal(std::string path, std::string member, std::optional<bool> arg = std::nullopt) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(path), std::move(member), arg});
  }

 private:
  struct Signal {
    std::string path;
    std::string member;
    std::optional<bool> arg;
  };

  static int on_call(sd_bus_message* m, void* self, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit"))
      return static_cast<FakeLogind*>(self)->inhibit(m);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID") ||
        sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSession"))
      return sd_bus_reply_method_return(m, "o", kOurSession);
    return 0;
  }

  int inhibit(sd_bus_message* m) {
    const char *what = "", *who = "", *why = "", *mode = "";
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    {
      std::lock_guard lock(mu_);
      inhibit_call_ = std::string(what) + " " + who + " " + why + " " + mode;
      inhibitor_ = fds[0];
    }
    int r = sd_bus_reply_method_return(m, "h", fds[1]);  // sends a copy of the write end
    ::close(fds[1]);
    return r;
  }

  void serve() {
    while (!stop_) {
      std::vector<Signal> pending;
      {
        std::lock_guard lock(mu_);
        pending.swap(queue_);
      }
      for (const Signal& s : pending) {
        bool manager = s.member == "PrepareForSleep" || s.member == "PrepareForShutdown";
        const char* iface =
            manager ? "org.freedesktop.login1.Manager" : "org.freedesktop.login1.Session";
        if (s.arg)
          sd_bus_emit_signal(bus_, s.path.c_str(), iface, s.member.c_str(), "b", int(*s.arg));
        else
          sd_bus_emit_signal(bus_, s.path.c_str(), iface, s.member.c_str(), "");
      }
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 10'000);  // µs
    }
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string inhibit_call_;
  int inhibitor_ = -1;  // the read end
  std::vector<Signal> queue_;
  std::thread thread_;
};

// One for the test program: the listener outlives each test, and the first handle stored stays.
testing::LogCapture* listener_log() {
  static auto* log = new testing::LogCapture();
  return log;
}
std::shared_ptr<testing::FakeApp> listener_app() {
  static auto app = std::make_shared<testing::FakeApp>();
  return app;
}

bool has_line(const testing::LogCapture& log, std::string_view prefix) {
  for (const auto& m : log.messages())
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

// A private bus with the stand-in logind on it, and the listener's log and handle.
class LogindOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    logind.emplace();
    ASSERT_TRUE(logind->ready());
  }
  PrivateBus bus;
  std::optional<FakeLogind> logind;  // made once the bus is the system bus
  testing::LogCapture* log = listener_log();
  std::shared_ptr<testing::FakeApp> app = listener_app();
};

// Runs first: no listener is running yet.
TEST(LogindListener, WithoutASystemBusItLogsAndEnds) {
  testing::LogCapture log;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qorva-test-bus", 1);
  system_event_thread();  // returns: nothing to listen to
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, qv::log::Level::Error);
  EXPECT_TRUE(has_line(log, "[system_events] system bus connection failed: "));
}

TEST_F(LogindOnBus, SessionAndSleepSignalsBecomeEvents) {
  start_system_events(app);
  ASSERT_TRUE(eventually([&] { return has_line(*log, "[system_events] listener started"); }));
  EXPECT_FALSE(has_line(*log, "[system_events] logind session lookup failed"));

  // Another session's lock comes first and is not heard: signals arrive in the order sent, so
  // it would show among the first four events.
  logind->signal(kOtherSession, "Lock");
  logind->signal(kOurSession, "Lock");
  logind->signal("/org/freedesktop/login1", "PrepareForSleep", true);
  logind->signal("/org/freedesktop/login1", "PrepareForSleep", false);
  logind->signal(kOurSession, "Unlock");
  ASSERT_TRUE(eventually([&] { return app->events().size() >= 4; }));

  std::vector<std::string> names;
  for (const auto& e : app->events()) {
    names.push_back(e.event);
    EXPECT_TRUE(e.payload.is_null());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"system://locked", "system://suspending",
                                             "system://resumed", "system://unlocked"}));
}

// A shut-down: the inhibitor taken at start holds it back while the program leaves through its
// way out, and is let go once that way out is over, not before. A cancelled shut-down
// (PrepareForShutdown(false)) ends nothing.
TEST_F(LogindOnBus, AShutDownEndsTheProgramAndThenLetsTheInhibitorGo) {
  auto started = [&] {
    int n = 0;
    for (const auto& m : log->messages()) n += m == "[system_events] listener started";
    return n;
  };
  const int before = started();
  start_system_events(app);  // a listener of its own on this bus; the handle stored first stays
  ASSERT_TRUE(eventually([&] { return started() > before; }));  // subscribed
  EXPECT_EQ(logind->inhibit_call(), "shutdown Qorva HR Sending the time tracked before the system shuts down delay");
  EXPECT_FALSE(has_line(*log, "[system_events] shut-down inhibitor refused"));
  app->clear();

  auto ends = [&] {
    std::vector<std::string> out;
    for (const auto& c : app->calls())
      if (c.rfind("end_for_system", 0) == 0) out.push_back(c);
    return out;
  };
  logind->signal("/org/freedesktop/login1", "PrepareForShutdown", false);
  logind->signal("/org/freedesktop/login1", "PrepareForShutdown", true);
  ASSERT_TRUE(eventually([&] { return !ends().empty(); }));
  EXPECT_EQ(ends(), std::vector<std::string>{"end_for_system shutdown"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(logind->inhibitor_released()) << "let go before the way out was over";
  app->release_system_end();
  EXPECT_TRUE(eventually([&] { return logind->inhibitor_released(); }));
}

// A listener that loses the bus would not hear a shut-down: it does not hold one back any more.
TEST_F(LogindOnBus, AListenerThatLosesTheBusLetsTheInhibitorGo) {
  start_system_events(app);
  ASSERT_TRUE(eventually([&] { return !logind->inhibit_call().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(logind->inhibitor_released()) << "let go while the listener still hears the bus";
  bus.stop();
  EXPECT_TRUE(eventually([&] { return logind->inhibitor_released(); }));
}

}  // namespace
}  // namespace qv::desktop
