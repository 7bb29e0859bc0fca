/*
 * Quotes one argument for a Windows command line, counting each run of backslashes until the
 * character after it shows how many to write.
 */
#include "qv/command_line.h"

namespace qv {

std::string quote_windows_argument(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote comes next, so a trailing run is doubled to keep that quote from being read
  // as escaped.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace qv
