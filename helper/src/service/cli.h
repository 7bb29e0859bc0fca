// The helper's command line: one mode word as the first argument.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::helper {

enum class Mode { Install, Uninstall, Run, Daemon, Variant, Unknown };

// The build flavour word that `variant` prints.
inline constexpr std::string_view kVariantWord = "tamsel";

// The mode of the whole second argument, exactly as written; the empty text without one.
Mode parse_mode(std::string_view arg);
// "usage: qorva-helper [install|uninstall|run|daemon|variant] (got '{arg}')"
std::string usage_text(std::string_view arg);

// What the modes do to the world; main() wires the real ones.
struct CliPort {
  std::function<qv::Status()> install;
  std::function<qv::Status()> uninstall;
  std::function<int()> run;  // the service or the foreground run
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::string_view)> log;
};

// Runs the mode that `args` (the program path first) name and returns the exit code: 0 on
// success, 1 for a failed install or uninstall, 2 with the usage text for anything else.
int helper_main(const std::vector<std::string>& args, const CliPort& port);

}  // namespace qv::helper
