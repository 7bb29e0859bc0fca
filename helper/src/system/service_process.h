// Starting a system program and waiting for it, for the helper's own calls (DNS flush, systemctl).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::helper {

// Runs `program` (a full path, or on Linux a bare name looked up on PATH) with `args`, its
// standard input, output and error those of the helper, and waits for it without a time limit.
// Result: its exit code; an error when it could not be started ("program not found" when the
// file does not exist). `quiet` sends its output and errors to the null device instead.
qv::Result<int> run_program(const std::string& program, const std::vector<std::string>& args,
                            bool quiet = false);

// One command-line argument quoted by the Windows rules (CommandLineToArgvW reads it back): quoted
// when empty or holding a blank, tab, line feed, vertical tab or double quote; a run of n
// backslashes before a quote becomes 2n+1, one at the end 2n.
std::string quote_windows_argument(std::string_view arg);

// An environment variable as UTF-8 text; none when it is absent or not valid Unicode.
std::optional<std::string> env_text(const char* name);

}  // namespace qv::helper
