// The helper's one log: plain lines "YYYY-MM-DD HH:MM:SS message" appended to helper.log
// (%ProgramData%\Qorva on Windows, /var/log/qorva on Linux), shared by every helper process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::helper {

// Appends one line for `message` (its control characters escaped, qv::log::one_line), stamped with the local time to the second. Never
// fails towards the caller: a folder or file that cannot be used loses the line, and the first
// line lost is told to the administrator (tell_administrator).
void helper_log(std::string_view message);

// Says something where an administrator sees it without the helper's log: the Windows event log
// (Application, source "QorvaHelper"); on Linux the standard error, which the service manager
// keeps in the journal.
void tell_administrator(std::string_view message);

// Appends the line; the first time a line is lost, tells `tell` why (once in the life of
// `once`).
void log_line_or_tell(const std::filesystem::path& dir, std::string_view line,
                      const std::function<bool(const std::filesystem::path&, std::string_view)>& append,
                      const std::function<void(std::string_view)>& tell, std::atomic<bool>& once);

// Local calendar time to the second, as the log stamps it.
struct LogTime {
  int year, month, day, hour, minute, second;
};

// The whole line for a message, line feed included, the message made one line.
std::string format_log_line(const LogTime& t, std::string_view message);
// The machine's local time now.
LogTime local_log_time();

// The folder that holds helper.log on this machine.
std::filesystem::path helper_log_dir();

// Appends `line` to `dir`/helper.log: creates the folder (writable by the administrators only)
// when it is missing, refuses a folder that is a link, not owned by the administrators or (on
// Windows) open to changes by other accounts, and opens the file without following links. False
// when the line was not written.
bool append_log_line(const std::filesystem::path& dir, std::string_view line);

}  // namespace qv::helper
