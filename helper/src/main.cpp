// qorva-helper: the privileged helper's program entry.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "qv/utf.h"
#endif

#include "service/cli.h"
#include "service/service.h"
#include "service/service_run.h"
#include "system/helper_log.h"

namespace {

std::vector<std::string> command_line_args([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // The UTF-16 command line; an unpaired surrogate becomes U+FFFD and so matches no mode.
  int n = 0;
  if (LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) args.push_back(qv::from_wide(w[i]));
    LocalFree(w);
  }
#else
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Line feeds are written as they are, without a carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  using namespace qv::helper;
  CliPort port;
  port.install = [] { return install_service(); };
  port.uninstall = [] { return uninstall_service(); };
  port.run = run_service_mode;
  port.out = [](std::string_view t) { write_to(stdout, t); };
  port.err = [](std::string_view t) { write_to(stderr, t); };
  port.log = helper_log;
  return helper_main(command_line_args(argc, argv), port);
}
