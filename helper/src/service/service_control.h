// The running service: its process-wide state, its status reports, its control handler and the
// installation guard that keeps it from stopping while an update is being installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace qv::helper {

// True while an `install_update` request holds the installation guard; taken only by exchange.
extern std::atomic<bool> installing;
// Set once, when a Stop is accepted; never cleared. Status reports end with it.
extern std::atomic<bool> stopping;

// Service states, accepted controls, control codes and control answers as the service control
// manager numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kAnswerNoError = 0;
inline constexpr std::uint32_t kAnswerCannotAcceptControl = 1061;
inline constexpr std::uint32_t kAnswerNotImplemented = 120;

// One status report; the other fields are fixed: own process, exit codes zero. Only a stop
// pending report counts check points and gives a wait hint.
struct ServiceStatusReport {
  std::uint32_t current_state;
  std::uint32_t controls_accepted;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
  bool operator==(const ServiceStatusReport&) const = default;
};

// From the control handler to the service main: raising never blocks, a raise before the wait is
// kept, and it lives as long as the process.
// (A mutex and a condition variable: the mingw-w64 library's std::atomic wait can miss a
// notify that comes from another thread, which left the service running after an accepted Stop.)
class StopSignal {
 public:
  void raise();
  void wait();

 private:
  std::mutex mutex_;  // held only to set or test `raised_`
  std::condition_variable raised_cv_;
  bool raised_ = false;
};

// The way status reaches the service control manager (SetServiceStatus with the service's status
// handle); false when the report failed.
using StatusReporter = std::function<bool(const ServiceStatusReport&)>;

// Fills the status handle, once; a second fill is ignored. A process that serves the pipe in the
// foreground never has one.
void set_status_reporter(StatusReporter reporter);

// Reports the service running, accepting Stop or not. Nothing once a Stop was accepted or without
// a status handle; a failed report is ignored.
void report_running(bool accept_stop);

// The control handler: Stop is refused (1061) while `installing` is set, else accepted (sets
// `stopping`, raises `stop`); Interrogate is answered 0; everything else 120.
std::uint32_t control_handler(std::uint32_t control, StopSignal& stop);

// Carries out a Stop that no service control manager asks again for (Linux: SIGTERM from systemd
// or kill): a Stop that control_handler would refuse because an update is being installed is
// held, `held` is called once, and the Stop is accepted the moment the install job gives the
// guard back. Returns once it is: `stopping` is set and `stop` raised.
void stop_when_accepted(StopSignal& stop, const std::function<void()>& held);

// Whether a Stop has been accepted or is held until the installation ends: an install job then
// hands nothing over, so nothing it does starts the service again.
bool stop_requested();

// One piece of work that a Stop lets finish before the process ends: a request being served,
// or an install job up to its last step. Begun only while no Stop has been accepted (the check
// and the count are one step with the acceptance); ended when destroyed.
class ServiceWork {
 public:
  static std::optional<ServiceWork> begin();
  ServiceWork(ServiceWork&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ServiceWork& operator=(ServiceWork&&) = delete;
  ~ServiceWork();

 private:
  friend class InstallGuard;
  explicit ServiceWork(bool held) : held_(held) {}
  bool held_;
};

// How long an accepted Stop waits for the work in service: a request's reply has
// kClientDeadline to be taken, and its work before that is short.
inline constexpr std::chrono::milliseconds kStopWorkWait{20000};

// While a Stop waits for the work in service, the service manager is told that the stop is under
// way every kStopProgressPeriod, and to expect the next word within kStopPendingWaitHint.
inline constexpr std::chrono::milliseconds kStopProgressPeriod{1000};
inline constexpr std::chrono::milliseconds kStopPendingWaitHint{3000};

// The end of every accepted Stop, before the process ends: waits until no work is in service (at
// most `limit`), then writes the counts of log lines still held back (FloodLimitedLog). When it
// has to wait, `progress` is called at once and then every kStopProgressPeriod until it is done.
void finish_stop(std::chrono::milliseconds limit = kStopWorkWait,
                 const std::function<void()>& progress = {});

// Why InstallGuard::take did not take the guard.
enum class TakeOutcome { Taken, Installing, Stopping };

// One request's hold on `installing`. Released exactly once: by release() or when destroyed.
// From its taking until it is destroyed it also counts as work in service, so a Stop accepted
// after its release (a job's last steps, the hand-over) still waits for the job's end.
class InstallGuard {
 public:
  // Takes the guard unless an installation holds it or a Stop has been accepted: one step with
  // the control handler's acceptance, so that the two exclude each other.
  static InstallGuard take(TakeOutcome& outcome);
  InstallGuard(InstallGuard&& other) noexcept
      : held_(other.held_), work_(std::move(other.work_)) {
    other.held_ = false;
    other.work_.reset();
  }
  InstallGuard& operator=(InstallGuard&&) = delete;
  ~InstallGuard() { release(); }
  // Clears `installing`, then reports the service accepting Stop again.
  void release();

 private:
  InstallGuard(bool held, std::optional<ServiceWork> work) : held_(held), work_(std::move(work)) {}
  bool held_;
  std::optional<ServiceWork> work_;
};

// What the service main needs of the service framework.
struct ServiceMainPort {
  // Registers control_handler with `stop` as its context; on success the status handle is filled
  // (set_status_reporter) and true returned.
  std::function<bool(StopSignal& stop)> register_handler;
  std::function<bool(const ServiceStatusReport&)> report;
  // Starts, detached, the pipe server and the resumption of an interrupted update.
  std::function<void()> start_threads;
  std::function<void(std::string_view)> log;
};

// The body of the service entry: registers the handler, reports running, starts the threads,
// waits for an accepted Stop, finishes it (finish_stop, reporting the stop pending with a check
// point counted up while the work in service ends), reports stopped. Every failure is logged
// as "service run error: {}".
void run_service_main(const ServiceMainPort& port, StopSignal& stop);

// The text for a failed service-control system call.
inline constexpr std::string_view kWinapiCallFailed = "IO error in winapi call";

// For tests: clears the flags and the status handle.
void reset_service_state_for_tests();

}  // namespace qv::helper
