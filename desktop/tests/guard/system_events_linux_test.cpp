// The logind listener against a private D-Bus daemon standing in for the system bus, with a
// stand-in logind on it: Lock and Unlock of this process's session and PrepareForSleep become
// the events; another session's signals are not heard; without a bus the listener logs and ends.
#include <gtest/gtest.h>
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
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0 && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path dir_;
  fs::path socket_;
  pid_t pid_ = 0;
};

// A stand-in logind: owns org.freedesktop.login1, answers the session lookups with kOurSession
// and sends the signals it is asked for, all from its own thread (sd-bus objects stay on one
// thread).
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
  }
  bool ready() const { return ready_; }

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

  static int on_call(sd_bus_message* m, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID") ||
        sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSession"))
      return sd_bus_reply_method_return(m, "o", kOurSession);
    return 0;
  }

  void serve() {
    while (!stop_) {
      std::vector<Signal> pending;
      {
        std::lock_guard lock(mu_);
        pending.swap(queue_);
      }
      for (const Signal& s : pending) {
        bool manager = s.member == "PrepareForSleep";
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
  std::mutex mu_;
  std::vector<Signal> queue_;
  std::thread thread_;
};

bool has_line(const testing::LogCapture& log, std::string_view prefix) {
  for (const auto& m : log.messages())
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

// Runs first: no listener is running yet.
TEST(LogindListener, WithoutASystemBusItLogsAndEnds) {
  testing::LogCapture log;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qorva-test-bus", 1);
  system_event_thread();  // returns: nothing to listen to
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, qv::log::Level::Error);
  EXPECT_TRUE(has_line(log, "[system_events] system bus connection failed: "));
}

TEST(LogindListener, SessionAndSleepSignalsBecomeEvents) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());

  static testing::LogCapture* log = new testing::LogCapture();  // the listener outlives the test
  auto app = std::make_shared<testing::FakeApp>();
  start_system_events(app);
  ASSERT_TRUE(eventually([] { return has_line(*log, "[system_events] listener started"); }));
  EXPECT_FALSE(has_line(*log, "[system_events] logind session lookup failed"));

  // Another session's lock comes first and is not heard: signals arrive in the order sent, so
  // it would show among the first four events.
  logind.signal(kOtherSession, "Lock");
  logind.signal(kOurSession, "Lock");
  logind.signal("/org/freedesktop/login1", "PrepareForSleep", true);
  logind.signal("/org/freedesktop/login1", "PrepareForSleep", false);
  logind.signal(kOurSession, "Unlock");
  ASSERT_TRUE(eventually([&] { return app->events().size() >= 4; }));

  std::vector<std::string> names;
  for (const auto& e : app->events()) {
    names.push_back(e.event);
    EXPECT_TRUE(e.payload.is_null());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"system://locked", "system://suspending",
                                             "system://resumed", "system://unlocked"}));
}

}  // namespace
}  // namespace qv::desktop
