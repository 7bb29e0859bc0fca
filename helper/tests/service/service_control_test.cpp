// The running service: control answers, status reports, the installation guard and the order of
// the service main.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/service_control.h"
#include "system/log_limit.h"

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
  TakeOutcome first, second;
  {
    auto held = InstallGuard::take(first);
    auto refused = InstallGuard::take(second);
    EXPECT_EQ(first, TakeOutcome::Taken);
    EXPECT_EQ(second, TakeOutcome::Installing);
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

// The refusals that the log limit still holds back at a stop are counted in the log before the
// service ends.
TEST_F(ServiceControl, AStopWritesTheHeldBackCountFirst) {
  MainRun run;
  FloodLimitedLog refusals([] { return FloodLimitedLog::Clock::time_point{}; },
                           [&](std::string_view m) { run.events.push_back("log " + std::string(m)); },
                           [](std::uint64_t n) { return std::to_string(n) + " more refused"; });
  for (int i = 0; i < 100; ++i) refusals.log("refused");
  StopSignal stop;
  stop.raise();
  run_service_main(run.port(), stop);
  const std::vector<std::string> tail(run.events.end() - 3, run.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"log " + std::to_string(100 - FloodLimitedLog::kBurst) +
                                                " more refused",
                                            "report stopped", "log service: stopped"}));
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
  TakeOutcome taken;
  std::optional<InstallGuard> job(InstallGuard::take(taken));
  ASSERT_EQ(taken, TakeOutcome::Taken);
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

// Taking the guard and accepting a Stop exclude each other: a request racing a Stop either holds
// the guard (and the Stop is refused) or is refused as the service is stopping, never both.
TEST_F(ServiceControl, TakingTheGuardAndAcceptingAStopExcludeEachOther) {
  {
    StopSignal stop;
    ASSERT_EQ(control_handler(kControlStop, stop), kAnswerNoError);
    TakeOutcome outcome;
    InstallGuard late = InstallGuard::take(outcome);
    EXPECT_EQ(outcome, TakeOutcome::Stopping);
    EXPECT_FALSE(installing.load());
  }
  // One control thread for every round, started together with the request's take.
  constexpr int kRounds = 20000;
  std::atomic<int> round{0}, answered{0};
  std::vector<std::uint32_t> answers(kRounds);
  StopSignal stop;
  std::thread control([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (round.load() < i) {
      }
      answers[i - 1] = control_handler(kControlStop, stop);
      answered.store(i);
    }
  });
  int both = 0, guards = 0, stops = 0;
  for (int i = 1; i <= kRounds; ++i) {
    reset_service_state_for_tests();
    round.store(i);
    for (volatile int k = 0; k < i % 1000; k = k + 1) {  // the take moves across the Stop's steps
    }
    TakeOutcome outcome;
    InstallGuard guard = InstallGuard::take(outcome);
    // What a request does once it holds the guard: it goes on only while no Stop is accepted.
    const bool went_on = outcome == TakeOutcome::Taken && !stopping.load();
    while (answered.load() < i) {
    }
    const bool stopped = answers[i - 1] == kAnswerNoError;
    both += went_on && stopped;
    guards += went_on;
    stops += stopped;
  }
  control.join();
  EXPECT_EQ(both, 0) << "a request went on with a Stop accepted; " << guards << " guards, "
                     << stops << " stops";
}

// An accepted Stop lets the work in service finish before the process ends, and takes no new work.
TEST_F(ServiceControl, AStopWaitsForTheWorkInService) {
  std::optional<ServiceWork> request = ServiceWork::begin();
  ASSERT_TRUE(request);
  StopSignal stop;
  ASSERT_EQ(control_handler(kControlStop, stop), kAnswerNoError);
  EXPECT_FALSE(ServiceWork::begin()) << "new work taken after the Stop";
  std::atomic<bool> answered{false};
  std::future<bool> stopped = std::async(std::launch::async, [&] {
    finish_stop(std::chrono::hours(1));
    return answered.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a Stop that would not wait
  answered.store(true);
  request.reset();  // the request has answered
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stopped.get()) << "the Stop did not wait for the request";
}

// A Stop that waits for the request in service tells the service manager so: stop pending, with a
// check point that counts up while the request finishes and a wait hint, then stopped. A manager
// that saw the service still running with nothing moving would take the stop for a hang.
TEST_F(ServiceControl, AStopThatWaitsForWorkReportsItPendingUntilStopped) {
  std::mutex m;
  std::condition_variable changed;
  std::vector<ServiceStatusReport> seen;
  auto saw = [&](auto pred) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(seen.begin(), seen.end(), pred);
    });
  };
  ServiceMainPort port;
  port.register_handler = [](StopSignal&) { return true; };
  port.report = [&](const ServiceStatusReport& r) {
    {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(r);
    }
    changed.notify_all();
    return true;
  };
  port.start_threads = [] {};
  port.log = [](std::string_view) {};

  std::optional<ServiceWork> request = ServiceWork::begin();
  ASSERT_TRUE(request);
  StopSignal stop;
  std::thread service([&] { run_service_main(port, stop); });
  ASSERT_TRUE(saw([](const ServiceStatusReport& r) { return r == kRunningAcceptStop; }));
  ASSERT_EQ(control_handler(kControlStop, stop), kAnswerNoError);
  const bool moved_on = saw([](const ServiceStatusReport& r) {
    return r.current_state == kServiceStopPending && r.check_point == 2;
  });
  request.reset();  // the request has answered
  service.join();
  ASSERT_TRUE(moved_on) << "no stop pending report whose check point moved on";

  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), kRunningAcceptStop);
  EXPECT_EQ(seen.back(), kStopped);
  for (std::size_t i = 1; i + 1 < seen.size(); ++i)
    EXPECT_EQ(seen[i], (ServiceStatusReport{kServiceStopPending, 0, static_cast<std::uint32_t>(i),
                                            static_cast<std::uint32_t>(kStopPendingWaitHint.count())}))
        << "report " << i;
}

}  // namespace
