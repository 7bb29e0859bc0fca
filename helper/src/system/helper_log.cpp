/*
 * Stamps a message, appends it to the helper's log and, when that fails, tells the administrator
 * instead. The flag for having told lives in helper_log for the whole process, so later losses are
 * silent.
 */
#include "helper_log.h"

#include <fmt/format.h>

#include "qv/log.h"

namespace qv::helper {

std::string format_log_line(const LogTime& t, std::string_view message) {
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day,
                                 t.hour, t.minute, t.second);
  line.append(qv::log::one_line(message));
  line.push_back('\n');
  return line;
}

void log_line_or_tell(const std::filesystem::path& dir, std::string_view line,
                      const std::function<bool(const std::filesystem::path&, std::string_view)>& append,
                      const std::function<void(std::string_view)>& tell, std::atomic<bool>& once) {
  if (append(dir, line)) return;
  // exchange returns the old value, so of several threads that lose a line at once exactly one
  // gets past here.
  if (once.exchange(true)) return;
  std::u8string d = dir.u8string();
  tell(fmt::format("qorva-helper cannot write its log in {}; its lines are lost until that folder is "
                   "the helper's own again (first lost line: {})",
                   std::string(d.begin(), d.end()), line.substr(0, line.find('\n'))));
}

void helper_log(std::string_view message) {
  static std::atomic<bool> told{false};
  log_line_or_tell(helper_log_dir(), format_log_line(local_log_time(), message), append_log_line,
                   tell_administrator, told);
}

}  // namespace qv::helper
