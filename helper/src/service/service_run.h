// The modes `run` and `daemon`: run as the service under the service manager, or serve the pipe
// in the foreground when there is none to connect to.
#pragma once

namespace qv::helper {

// Returns the exit code once the service has stopped (0); the foreground run does not return.
int run_service_mode();

}  // namespace qv::helper
