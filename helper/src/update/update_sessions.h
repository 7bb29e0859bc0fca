// Starting the desktop app again for the users whose copies an update closed: once per distinct
// session, lowest first, as the user of that session with the user's own environment. Windows:
// the user token of the session and its interactive desktop. Linux: a session is the user id,
// and the app starts with the environment of that user's copy that was closed (or of the
// requesting app), under the user's ids and groups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::helper {

// Starts the app in one session; the error is the log's text.
using SessionStarter = std::function<qv::Status(const std::string& app_path, std::uint32_t session)>;

// The sessions to try, ascending and without repeats.
std::vector<std::uint32_t> distinct_sessions(std::vector<std::uint32_t> sessions);

// Starts the app once in each distinct session, logging "app restarted in session {}" or
// "restart the app: {}" per session; a failure does not keep the others from being tried.
void start_app_in_session(const std::string& app_path, std::vector<std::uint32_t> sessions,
                          const SessionStarter& start, const std::function<void(std::string_view)>& log);
void start_app_in_session(const std::string& app_path, std::vector<std::uint32_t> sessions);

// This OS's start of the app in one session.
qv::Status start_app_as_session_user(const std::string& app_path, std::uint32_t session);

// Linux: keeps the environment of process `pid`, which runs for `session`, so that the app can
// be started there again after the process has ended. Windows needs none: the session's token
// carries the user.
void remember_session_of(std::uint32_t pid, std::uint32_t session);

// The session at the console (Windows: the active console session); none on Linux, where the
// console's user is not known to the helper.
std::optional<std::uint32_t> console_session();

}  // namespace qv::helper
