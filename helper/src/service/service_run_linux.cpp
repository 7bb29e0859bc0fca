#include <signal.h>

#include <cstdlib>
#include <thread>

#include "pipe/pipe_server.h"
#include "service_control.h"
#include "service_run.h"
#include "system/helper_log.h"
#include "update/staged.h"

namespace qv::helper {

namespace {

StopSignal service_stop;

// SIGTERM, as systemd and kill send it, is the Stop control. Nobody sends it again after a
// refusal, so one that arrives while an update is being installed is held until the installation
// ends; then, or at once, the request in service and the install job finish, and the helper ends
// with exit code 0 (a run as the service logs it first).
[[noreturn]] void handle_terminate_signals(sigset_t set, bool as_service) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) break;
  }
  stop_when_accepted(service_stop,
                     [] { helper_log("service: stop held until the update's installation ends"); });
  finish_stop();
  if (as_service) helper_log("service: stopped");
  std::_Exit(0);
}

}  // namespace

int run_service_mode() {
  // Linux has no service dispatcher to connect to: the helper always serves in the foreground.
  helper_log("service dispatcher failed (no service control manager on linux); running foreground");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started from here on
  // Started by systemd as the service (which sets INVOCATION_ID for each run of a unit), the
  // helper logs its run and stop as the Windows service does, and finishes an update that an
  // ended instance left staged; a run from a console does neither.
  const bool as_service = std::getenv("INVOCATION_ID") != nullptr;
  std::thread(handle_terminate_signals, set, as_service).detach();
  if (as_service) {
    helper_log("service: running");
    std::thread([] { resume_interrupted_update(); }).detach();
  }
  serve_pipe();
}

}  // namespace qv::helper
