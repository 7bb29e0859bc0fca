// The running service: control answers, status reports, the installation guard and the order of
// the service main.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/service_control.h"

namespace {

using namespace qv::helper;

const ServiceStatusReport kRunningAcceptStop{kServiceRunning, kAcceptStop};
const ServiceStatusReport kRunningNoStop{kServiceRunning, 0};
const ServiceStatusReport kStopped{kServiceStopped, 0};

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override { reset_service_state_for_tests(); }
  void TearDown() override { reset_service_state_for_tests(); }
  void with_reporter() {
    set_status_reporter([this](const ServiceStatusReport& r) {
      reports.push_back(r);
      return true;
    });
  }
  std::vector<ServiceStatusReport> reports;
};

TEST_F(ServiceControl, AnswersEachControl) {
  struct Case {
    std::uint32_t control;
    bool installing;
    std::uint32_t answer;
    bool stops;
  } cases[] = {
      {kControlStop, false, 0, true},
      {kControlStop, true, 1061, false},
      {kControlInterrogate, false, 0, false},
      {kControlInterrogate, true, 0, false},
      {2, false, 120, false},    // pause
      {3, false, 120, false},    // continue
      {6, false, 120, false},    // parameter change
      {14, false, 120, false},   // session change
      {200, false, 120, false},  // user-defined
      {0xFFFF, false, 120, false},
  };
  for (const auto& c : cases) {
    reset_service_state_for_tests();
    installing.store(c.installing);
    StopSignal stop;
    EXPECT_EQ(control_handler(c.control, stop), c.answer) << c.control;
    EXPECT_EQ(stopping.load(), c.stops) << c.control;
    if (c.stops) stop.wait();  // raised: returns at once
  }
}

TEST_F(ServiceControl, ReportsRunningUntilAStopIsAccepted) {
  report_running(true);  // no status handle (foreground run): nothing, no failure
  with_reporter();
  report_running(false);
  report_running(true);
  StopSignal stop;
  ASSERT_EQ(control_handler(kControlStop, stop), 0u);
  report_running(true);
  report_running(false);
  EXPECT_EQ(reports, (std::vector<ServiceStatusReport>{kRunningNoStop, kRunningAcceptStop}));
}

TEST_F(ServiceControl, GuardIsTakenOnceAndReleasedOnce) {
  with_reporter();
  bool first = false, second = false;
  {
    auto held = InstallGuard::take(first);
    auto refused = InstallGuard::take(second);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    refused.release();  // a refused take holds nothing: `installing` stays set
    EXPECT_TRUE(installing.load());
    StopSignal stop;
    EXPECT_EQ(control_handler(kControlStop, stop), 1061u);
    auto moved = std::move(held);  // into a job record
    held.release();                // the moved-from guard releases nothing
    EXPECT_TRUE(installing.load());
  }  // the job record is dropped without its job running
  EXPECT_FALSE(installing.load());
  EXPECT_EQ(reports, std::vector<ServiceStatusReport>{kRunningAcceptStop});
}

struct MainRun {
  bool register_ok = true;
  std::vector<bool> report_ok{true, true};
  std::vector<std::string> events;

  ServiceMainPort port() {
    ServiceMainPort p;
    p.register_handler = [this](StopSignal&) {
      events.push_back("register");
      return register_ok;
    };
    p.report = [this](const ServiceStatusReport& r) {
      events.push_back(r.current_state == kServiceRunning ? "report running" : "report stopped");
      bool ok = report_ok.front();
      report_ok.erase(report_ok.begin());
      return ok;
    };
    p.start_threads = [this] { events.push_back("threads"); };
    p.log = [this](std::string_view m) { events.push_back("log " + std::string(m)); };
    return p;
  }
};

TEST_F(ServiceControl, ServiceMainRunsInOrderAndLogsFailures) {
  const std::string failed = "log service run error: IO error in winapi call";
  struct Case {
    const char* name;
    bool register_ok;
    std::vector<bool> report_ok;
    std::vector<std::string> want;
  } cases[] = {
      {"normal", true, {true, true},
       {"register", "report running", "log service: running", "threads", "report stopped", "log service: stopped"}},
      {"registration refused", false, {}, {"register", failed}},
      {"start report refused", true, {false}, {"register", "report running", failed}},
      {"stop report refused", true, {true, false},
       {"register", "report running", "log service: running", "threads", "report stopped", failed}},
  };
  for (const auto& c : cases) {
    MainRun run{c.register_ok, c.report_ok, {}};
    StopSignal stop;
    stop.raise();  // a Stop that came before the wait is kept
    run_service_main(run.port(), stop);
    EXPECT_EQ(run.events, c.want) << c.name;
  }
}

TEST_F(ServiceControl, StopFromAnotherThreadEndsTheWait) {
  MainRun run;
  StopSignal stop;
  std::thread control;
  ServiceMainPort port = run.port();
  port.start_threads = [&] { control = std::thread([&] { control_handler(kControlStop, stop); }); };
  run_service_main(port, stop);
  control.join();
  EXPECT_EQ(run.events.back(), "log service: stopped");
}

// A Stop that nobody asks for again (SIGTERM on Linux) while an install job holds the guard: it is
// held, and carried out once the job gives the guard back.
TEST_F(ServiceControl, StopDuringAnInstallationIsHeldUntilTheJobEnds) {
  with_reporter();
  {
    StopSignal stop;
    int held = 0;
    stop_when_accepted(stop, [&] { ++held; });  // no installation: carried out at once
    EXPECT_TRUE(stopping.load());
    EXPECT_EQ(held, 0);
  }
  reset_service_state_for_tests();
  with_reporter();
  StopSignal stop;
  std::promise<void> held;
  std::future<void> stopped;  // declared first, so the job's guard is given back before it is waited for
  bool taken = false;
  std::optional<InstallGuard> job(InstallGuard::take(taken));
  ASSERT_TRUE(taken);
  stopped = std::async(std::launch::async, [&] { stop_when_accepted(stop, [&] { held.set_value(); }); });
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the Stop was not held";
  EXPECT_FALSE(stopping.load()) << "nothing stops while the job runs";
  job.reset();  // the job ends and gives the guard back
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the held Stop was not carried out when the job ended";
  ASSERT_TRUE(stopping.load()) << "the held Stop was dropped";
  stop.wait();  // raised: the service main goes on to its stop report
}

}  // namespace
