/*
 * Turns a list of session ids into one start attempt per distinct id and logs how each attempt
 * ended. The two-argument overload plugs in the platform's starter and the helper's log; the
 * four-argument one does the work with whatever it is handed.
 */
#include "update_sessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "system/helper_log.h"

namespace qv::helper {

std::vector<std::uint32_t> distinct_sessions(std::vector<std::uint32_t> sessions) {
  // std::unique drops only neighbouring repeats, so the sort must come first: {3, 1, 3} becomes
  // {1, 3, 3}, then {1, 3}.
  std::sort(sessions.begin(), sessions.end());
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  return sessions;
}

void start_app_in_session(const std::string& app_path, std::vector<std::uint32_t> sessions,
                          const SessionStarter& start, const std::function<void(std::string_view)>& log) {
  for (std::uint32_t s : distinct_sessions(std::move(sessions))) {
    qv::Status started = start(app_path, s);
    if (started)
      log(fmt::format("app restarted in session {}", s));
    else
      log(fmt::format("restart the app: {}", started.error()));
  }
}

void start_app_in_session(const std::string& app_path, std::vector<std::uint32_t> sessions) {
  start_app_in_session(app_path, std::move(sessions), start_app_as_session_user,
                       [](std::string_view m) { helper_log(m); });
}

}  // namespace qv::helper
