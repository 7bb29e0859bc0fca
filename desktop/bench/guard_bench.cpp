// What the attendance guard costs while the employee is clocked in and idle.
//
// BM_guard_threads_clocked_in_idle_60s runs the real watchdog thread (start_auto_clockout) for
// 60 s of wall time: clocked in, no input for 5 minutes (below the 12-minute limit, so every pass
// measures and holds), a keep-alive every 60 s over the real HTTP transport to a loopback
// stand-in of the service. It reports the process's CPU time over those 60 s as a percentage of
// one core; the stand-in server's own thread is counted too, so the figure is an upper bound.
//
// One-time start-up costs are paid before the measured minute.
//
// BM_guard_watchdog_pass times one pass on fakes: the decision alone, without network.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>

#include "guard/api_client.h"
#include "guard/auto_clockout.h"
#include "guard/input_hooks.h"
#include "support/fake_app.h"
#include "support/fake_guard_api.h"
#include "support/stand_in_server.h"

namespace qv::desktop {
namespace {

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string far_future_jwt() {
  // {"exp":4102444800} (2100-01-01), unpadded URL-safe Base64.
  return "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln";
}

// Registered first: the 60 s run leaves its detached watchdog thread behind.
void BM_guard_watchdog_pass(benchmark::State& state) {
  testing::FakeApp app;
  testing::FakeGuardApi api;
  reset_attendance_state_for_tests();
  set_clock_status(true);
  WatchdogState s = new_watchdog_state();
  s.was_clocked_out = false;
  s.keepalive_due_s = std::numeric_limits<std::uint64_t>::max();
  WatchdogPorts ports{app, api, {}};
  genuine_input_seen = true;
  last_genuine_input_tick = system_tick_ms() - 300'000;
  for (auto _ : state) watchdog_pass(s, ports);
  benchmark::DoNotOptimize(s.last_hold_reason);
}
BENCHMARK(BM_guard_watchdog_pass);

void BM_guard_threads_clocked_in_idle_60s(benchmark::State& state) {
  using testing::StandInServer;
  std::atomic<int> keep_alives{0};
  StandInServer server([&](const StandInServer::Request&) {
    ++keep_alives;
    return StandInServer::json(200, R"({"success":true,"data":{"clockedIn":true,"ownedElsewhere":false}})");
  });
  set_auth_context(server.base_url() + "/api/v1", far_future_jwt(), "refresh", "tenant", "bench");
  keepalive_secs = 60;
  genuine_input_seen = true;
  last_genuine_input_tick = system_tick_ms() - 300'000;
  set_clock_status(true);
  // One-time start-up costs (the TLS library's initialisation, the first agent identity) are
  // paid before the measured minute, as a running agent has long paid them.
  (void)http_client().keep_alive();

  for (auto _ : state) {
    auto app = std::make_shared<testing::FakeApp>();
    double cpu_before = process_cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    start_auto_clockout(app);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    double cpu = process_cpu_seconds() - cpu_before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before)
                      .count();
    state.SetIterationTime(wall);
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["keep_alives"] = keep_alives.load();
    state.counters["events"] = static_cast<double>(app->events().size());
  }
}
BENCHMARK(BM_guard_threads_clocked_in_idle_60s)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv::desktop
