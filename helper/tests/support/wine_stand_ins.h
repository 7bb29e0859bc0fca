// Under Wine, whose tasklist is a stub and whose taskkill lacks /T, working stand-ins built with
// the tests take their place in the system folder while a test runs the real helper.
#pragma once

#include <filesystem>

namespace qv::helper::testing {

// The system folder (System32).
std::filesystem::path system_dir();

// Puts the stand-ins found in `built` (the build's tests/pipe_client folder) in the place of the
// system's tasklist and taskkill, with the load-order entries that make Wine run those files
// rather than its own built-in programs; with `install` false, puts the system's own back.
void install_wine_stand_ins(bool install, const std::filesystem::path& built);

}  // namespace qv::helper::testing
