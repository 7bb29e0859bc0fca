// The logging facade every native module writes through: records with a level, a target (the
// module path of the code that logs) and a message; a process-wide maximum level; one back end.
// Until a back end is registered the maximum level discards everything.
//
//   qv::log::info("app_lib::agent_id", "[agent_id] agent id {} (persisted: {})", id, persisted);
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv::log {

// In increasing verbosity; Off discards everything.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Registers the one back end for the rest of the process. False when one is already registered
// (the registration and maximum level then stay as they are). The back end must outlive every
// log call.
bool set_backend(Backend* backend);
void set_max_level(Level level);
Level max_level();

// Delivers a record to the back end when its level passes the maximum and the back end accepts it.
void write(Level level, std::string_view target, std::string_view message);
bool would_log(Level level, std::string_view target);
// Writes the process's last record, for an end that leaves no time for anything else: the writes
// already under way end first (within a short limit), every record after it is discarded, and the
// back end is flushed. Only the first call writes.
void last(Level level, std::string_view target, std::string_view message);

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!would_log(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Debug, target, f, std::forward<A>(args)...);
}

// `message` as the text of one line of a log file, so that no message can end its record or
// show a record of its own: CR and LF become spaces; every other C0 and C1 control character,
// DEL, U+2028 and U+2029 becomes a visible escape (\xHH below U+0080, \uHHHH above), as does
// each byte that is not part of well-formed UTF-8 (\xHH). Everything else is kept as it is.
std::string one_line(std::string_view message);

// For tests: drops the registered back end and resets the maximum level to Off.
void reset_for_tests();

}  // namespace qv::log
