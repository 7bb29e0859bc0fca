// How the Windows shell restarts the program and starts its web view, apart from the platform:
// the new process opens the same web view data folder at once, so the restart lets the old web
// view go first, and a start that finds the folder still held by a browser process that is
// ending tries again for a few seconds before it takes the failure for a missing runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qv/result.h"

namespace qv::shell {

// What the restart does, each step on the main thread.
class RestartPorts {
 public:
  virtual ~RestartPorts() = default;
  // From here on the single-instance guard takes no later launch's record (this process will not
  // run it): a launch that comes meanwhile waits for the guard to come free.
  virtual void stop_taking_launches() = 0;
  // Closes the web view's controller; true when the exit of its browser process can be awaited.
  virtual bool close_web_view() = 0;
  // Serves the main thread's messages until the browser process has exited (true) or `limit` has
  // passed (false).
  virtual bool await_browser_exit(std::chrono::milliseconds limit) = 0;
  // Stops the loop, removes the tray icon and releases the single-instance guard.
  virtual void clean_up() = 0;
  virtual Status start_new_process() = 0;
};

// How long the restart waits for the old browser process.
inline constexpr std::chrono::milliseconds kBrowserExitLimit{5000};

// Later launches turned away to the next holder, the web view let go (and its browser process
// awaited, up to the limit), then the clean-up, then the new process. Logs what went wrong; the caller ends the process.
void restart_in_order(RestartPorts& ports);

// The tries of one web view start: a failure that a browser process still holding the data
// folder gives ("in use", an invalid state) is tried again, every kStartRetryDelay for about
// kStartRetryLimit; any other failure stands at once.
class StartRetry {
 public:
  static constexpr std::int32_t kInUse = static_cast<std::int32_t>(0x800700AA);         // ERROR_BUSY
  static constexpr std::int32_t kInvalidState = static_cast<std::int32_t>(0x8007139F);  // ERROR_INVALID_STATE
  static constexpr std::chrono::milliseconds kStartRetryDelay{250};
  static constexpr std::chrono::milliseconds kStartRetryLimit{5000};

  // After a try that failed with `hr`: the delay before the next try, or nullopt when the
  // failure stands.
  std::optional<std::chrono::milliseconds> after_failure(std::int32_t hr);
  int retries() const { return retries_; }

 private:
  int retries_ = 0;
};

}  // namespace qv::shell
