#include "service_control.h"

#include <algorithm>
#include <memory>
#include <string>

#include "system/log_limit.h"

namespace qv::helper {

std::atomic<bool> installing{false};
std::atomic<bool> stopping{false};

namespace {
// The status handle: filled once, before any thread that reports exists, then only read.
std::shared_ptr<const StatusReporter> status_reporter;

// The one owner of the service's lifetime: the taking of the installation guard, the acceptance
// of a Stop and the count of work in service change only under this lock, so each excludes the
// others in one step. `installing` and `stopping` stay atomics for readers that take no lock.
struct Lifetime {
  std::mutex mutex;
  std::condition_variable changed;  // the guard given back, or work ended
  bool stop_held = false;
  std::size_t work = 0;
};
Lifetime& lifetime() {
  static Lifetime* l = new Lifetime();  // used by detached threads until the process ends
  return *l;
}

// Accepts a Stop unless an installation holds the guard; the caller holds the lock.
bool accept_stop_locked() {
  if (installing.load()) return false;
  stopping.store(true);
  return true;
}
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
    case kControlStop: {
      {
        std::lock_guard<std::mutex> lock(lifetime().mutex);
        if (!accept_stop_locked()) return kAnswerCannotAcceptControl;
      }
      stop.raise();
      return kAnswerNoError;
    }
    case kControlInterrogate:
      return kAnswerNoError;
    default:
      return kAnswerNotImplemented;
  }
}

void stop_when_accepted(StopSignal& stop, const std::function<void()>& held) {
  Lifetime& l = lifetime();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (!accept_stop_locked()) {
    l.stop_held = true;
    if (held) {
      lock.unlock();
      held();
      lock.lock();
    }
    l.changed.wait(lock, [] { return accept_stop_locked(); });
  }
  lock.unlock();
  stop.raise();
}

bool stop_requested() {
  std::lock_guard<std::mutex> lock(lifetime().mutex);
  return stopping.load() || lifetime().stop_held;
}

std::optional<ServiceWork> ServiceWork::begin() {
  std::lock_guard<std::mutex> lock(lifetime().mutex);
  if (stopping.load()) return std::nullopt;
  ++lifetime().work;
  return ServiceWork(true);
}

ServiceWork::~ServiceWork() {
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lock(lifetime().mutex);
    --lifetime().work;
  }
  lifetime().changed.notify_all();
}

void finish_stop(std::chrono::milliseconds limit, const std::function<void()>& progress) {
  Lifetime& l = lifetime();
  {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(l.mutex);
    while (l.work != 0 && Clock::now() < deadline) {
      if (progress) {
        lock.unlock();
        progress();
        lock.lock();
      }
      l.changed.wait_until(lock, std::min(deadline, Clock::now() + kStopProgressPeriod),
                           [&] { return l.work == 0; });
    }
  }
  write_held_back_log_counts();
}

InstallGuard InstallGuard::take(TakeOutcome& outcome) {
  std::lock_guard<std::mutex> lock(lifetime().mutex);
  if (stopping.load()) {
    outcome = TakeOutcome::Stopping;
    return InstallGuard(false, std::nullopt);
  }
  if (installing.exchange(true)) {
    outcome = TakeOutcome::Installing;
    return InstallGuard(false, std::nullopt);
  }
  outcome = TakeOutcome::Taken;
  ++lifetime().work;
  return InstallGuard(true, ServiceWork(true));
}

void InstallGuard::release() {
  if (held_) {
    held_ = false;
    {
      std::lock_guard<std::mutex> lock(lifetime().mutex);
      installing.store(false);
    }
    lifetime().changed.notify_all();
    report_running(true);
  }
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
  std::uint32_t check_point = 0;
  finish_stop(kStopWorkWait, [&] {
    (void)port.report({kServiceStopPending, 0, ++check_point,
                       static_cast<std::uint32_t>(kStopPendingWaitHint.count())});
  });
  if (!port.report({kServiceStopped, 0})) {
    port.log(failed);
    return;
  }
  port.log("service: stopped");
}

void reset_service_state_for_tests() {
  std::lock_guard<std::mutex> lock(lifetime().mutex);
  installing.store(false);
  stopping.store(false);
  lifetime().stop_held = false;
  lifetime().work = 0;
  status_reporter.reset();
}

}  // namespace qv::helper
