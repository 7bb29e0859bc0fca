#include "helper_log.h"

#include <fmt/format.h>

namespace qv::helper {

std::string format_log_line(const LogTime& t, std::string_view message) {
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day,
                                 t.hour, t.minute, t.second);
  line.append(message);
  line.push_back('\n');
  return line;
}

void helper_log(std::string_view message) {
  (void)append_log_line(helper_log_dir(), format_log_line(local_log_time(), message));
}

}  // namespace qv::helper
