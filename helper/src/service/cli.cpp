/*
 * Turns the first command-line argument into a mode and runs it through the callbacks in CliPort,
 * so the dispatch itself touches neither the service manager nor the console. The callbacks'
 * results become the process exit code.
 */
#include "cli.h"

#include <fmt/format.h>

namespace qv::helper {

// Matching is case-sensitive and takes the whole word, so "Install" or "run " yields Unknown.
Mode parse_mode(std::string_view arg) {
  if (arg == "install") return Mode::Install;
  if (arg == "uninstall") return Mode::Uninstall;
  if (arg == "run") return Mode::Run;
  if (arg == "daemon") return Mode::Daemon;
  if (arg == "variant") return Mode::Variant;
  return Mode::Unknown;
}

std::string usage_text(std::string_view arg) {
  return fmt::format("usage: qorva-helper [install|uninstall|run|daemon|variant] (got '{}')", arg);
}

namespace {

// Ends a registration mode: an error goes to standard error and the log, and the exit code is 1.
int finish_mode(const qv::Status& result, const CliPort& port) {
  if (result) return 0;
  port.err(fmt::format("qorva-helper: {}\n", result.error()));
  port.log(fmt::format("error: {}", result.error()));
  return 1;
}

}  // namespace

int helper_main(const std::vector<std::string>& args, const CliPort& port) {
  // With only the program path, `arg` stays empty, parses as Unknown and ends in the usage text
  // with exit code 2.
  std::string_view arg = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  switch (parse_mode(arg)) {
    case Mode::Run:
    case Mode::Daemon:
      // The callback's own exit code is passed through unchanged.
      return port.run();
    case Mode::Install:
      return finish_mode(port.install(), port);
    case Mode::Uninstall:
      return finish_mode(port.uninstall(), port);
    case Mode::Variant:
      port.out(std::string(kVariantWord) + "\n");
      return 0;
    case Mode::Unknown:
      break;
  }
  port.err(usage_text(arg) + "\n");
  return 2;
}

}  // namespace qv::helper
