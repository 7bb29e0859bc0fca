// Starting a system program and waiting for it, for the helper's own calls (DNS flush, systemctl).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/command_line.h"  // quote_windows_argument
#include "qv/result.h"

namespace qv::helper {

// Runs `program` (a full path, or on Linux a bare name looked up on PATH) with `args`, its
// standard input, output and error those of the helper, and waits for it without a time limit.
// Result: its exit code; an error when it could not be started ("program not found" when the
// file does not exist). `quiet` sends its output and errors to the null device instead.
qv::Result<int> run_program(const std::string& program, const std::vector<std::string>& args,
                            bool quiet = false);

// An environment variable as UTF-8 text; none when it is absent or not valid Unicode.
std::optional<std::string> env_text(const char* name);

}  // namespace qv::helper
