// Starting a Windows program and waiting for it; its arguments are quoted with
// qv::quote_windows_argument (qv/command_line.h).
#pragma once

#include <string>
#include <string_view>

#include "qv/command_line.h"
#include "qv/result.h"

namespace qv::desktop {

#ifdef _WIN32
// Runs `exe` (a full path) with the command line `cmdline` (UTF-8, the program's own name first),
// waits for it and answers its exit code; the system's error text when it cannot be started.
Result<int> run_and_wait(const std::string& exe, const std::string& cmdline, unsigned long creation_flags = 0);
#endif

}  // namespace qv::desktop
