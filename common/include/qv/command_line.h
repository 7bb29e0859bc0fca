// A Windows command line, as both programs build one to start another program.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// One command-line argument quoted by the Windows rules (CommandLineToArgvW and the C runtime
// read it back): quoted when empty or holding a blank, tab, line feed, vertical tab or double
// quote; a run of n backslashes before a quote becomes 2n+1, one at the end 2n.
std::string quote_windows_argument(std::string_view arg);

}  // namespace qv
