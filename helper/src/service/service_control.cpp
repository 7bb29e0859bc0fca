#include "service_control.h"

#include <memory>
#include <string>
#include <thread>

namespace qv::helper {

std::atomic<bool> installing{false};
std::atomic<bool> stopping{false};

namespace {
// The status handle: filled once, before any thread that reports exists, then only read.
std::shared_ptr<const StatusReporter> status_reporter;
}  // namespace

void StopSignal::raise() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
  }
  raised_cv_.notify_all();
}

void StopSignal::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  raised_cv_.wait(lock, [this] { return raised_; });
}

void set_status_reporter(StatusReporter reporter) {
  if (status_reporter) return;
  status_reporter = std::make_shared<const StatusReporter>(std::move(reporter));
}

void report_running(bool accept_stop) {
  if (stopping.load()) return;
  if (!status_reporter) return;
  (void)(*status_reporter)({kServiceRunning, accept_stop ? kAcceptStop : 0});
}

std::uint32_t control_handler(std::uint32_t control, StopSignal& stop) {
  switch (control) {
    case kControlStop:
      if (installing.load()) return kAnswerCannotAcceptControl;
      stopping.store(true);
      stop.raise();
      return kAnswerNoError;
    case kControlInterrogate:
      return kAnswerNoError;
    default:
      return kAnswerNotImplemented;
  }
}

void stop_when_accepted(StopSignal& stop, const std::function<void()>& held) {
  bool told = false;
  while (control_handler(kControlStop, stop) != kAnswerNoError) {
    if (!told && held) held();
    told = true;
    std::this_thread::sleep_for(kHeldStopPoll);
  }
}

InstallGuard InstallGuard::take(bool& taken) {
  taken = !installing.exchange(true);
  return InstallGuard(taken);
}

void InstallGuard::release() {
  if (!held_) return;
  held_ = false;
  installing.store(false);
  report_running(true);
}

void run_service_main(const ServiceMainPort& port, StopSignal& stop) {
  const std::string failed = "service run error: " + std::string(kWinapiCallFailed);
  if (!port.register_handler(stop)) {
    port.log(failed);
    return;
  }
  if (!port.report({kServiceRunning, kAcceptStop})) {
    port.log(failed);
    return;
  }
  port.log("service: running");
  port.start_threads();
  stop.wait();
  if (!port.report({kServiceStopped, 0})) {
    port.log(failed);
    return;
  }
  port.log("service: stopped");
}

void reset_service_state_for_tests() {
  installing.store(false);
  stopping.store(false);
  status_reporter.reset();
}

}  // namespace qv::helper
