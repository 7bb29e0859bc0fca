// The command line: which mode a first argument selects, what reaches the console and the log,
// and the exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/cli.h"

namespace {

using qv::helper::Mode;

// The match is case-sensitive and nothing is trimmed, so "run " and "RUN" are both Unknown. The
// last row is the UTF-8 form of U+FFFD, the replacement character for text that could not be
// decoded.
TEST(Cli, ModeIsTheWholeArgumentExactly) {
  struct Case {
    std::string arg;
    Mode want;
  } cases[] = {
      {"install", Mode::Install}, {"uninstall", Mode::Uninstall}, {"run", Mode::Run},
      {"daemon", Mode::Daemon},   {"variant", Mode::Variant},     {"", Mode::Unknown},
      {"Install", Mode::Unknown}, {"RUN", Mode::Unknown},         {"--install", Mode::Unknown},
      {"run ", Mode::Unknown},    {"ru", Mode::Unknown},          {"\xEF\xBF\xBD", Mode::Unknown},
  };
  // The quotes in the message make an empty argument or a trailing space visible.
  for (const auto& c : cases) EXPECT_EQ(qv::helper::parse_mode(c.arg), c.want) << "'" << c.arg << "'";
}

// A console with fake registration and run modes.
struct Console {
  std::string out, err;
  std::vector<std::string> log;
  // Names of the port callbacks in call order, so a test sees both which ran and how often.
  std::vector<std::string> called;
  qv::Status install_result, uninstall_result;

  // Puts the program name first, as in argv, so the mode is the second element and an empty args
  // still passes one.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "qorva-helper");
    qv::helper::CliPort port;
    port.install = [this] { called.push_back("install"); return install_result; };
    port.uninstall = [this] { called.push_back("uninstall"); return uninstall_result; };
    port.run = [this] { called.push_back("run"); return 0; };
    port.out = [this](std::string_view t) { out += t; };
    port.err = [this](std::string_view t) { err += t; };
    port.log = [this](std::string_view t) { log.emplace_back(t); };
    return qv::helper::helper_main(args, port);
  }
};

// Arguments after the mode are ignored, and a missing one is reported like an unknown one, as ''.
// Both "run" and "daemon" end in port.run.
TEST(Cli, ModesPrintLogAndExit) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::vector<std::string> called;
  } cases[] = {
      {{"variant"}, 0, "tamsel\n", "", {}},
      {{}, 2, "", "usage: qorva-helper [install|uninstall|run|daemon|variant] (got '')\n", {}},
      {{"Install"}, 2, "", "usage: qorva-helper [install|uninstall|run|daemon|variant] (got 'Install')\n", {}},
      {{"--install"}, 2, "", "usage: qorva-helper [install|uninstall|run|daemon|variant] (got '--install')\n", {}},
      {{"run "}, 2, "", "usage: qorva-helper [install|uninstall|run|daemon|variant] (got 'run ')\n", {}},
      {{"run", "extra", "args"}, 0, "", "", {"run"}},
      {{"daemon"}, 0, "", "", {"run"}},
      {{"install"}, 0, "", "", {"install"}},
      {{"uninstall", "x"}, 0, "", "", {"uninstall"}},
  };
  for (const auto& c : cases) {
    Console con;
    // The guard keeps the message from indexing args[0] in the row without arguments.
    EXPECT_EQ(con.run(c.args), c.code) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(con.out, c.out);
    EXPECT_EQ(con.err, c.err);
    EXPECT_EQ(con.called, c.called);
    // Usage errors go to standard error alone; the log stays empty in all these rows.
    EXPECT_TRUE(con.log.empty());
  }
}

TEST(Cli, FailedRegistrationGoesToStandardErrorAndTheLog) {
  for (std::string mode : {"install", "uninstall"}) {
    Console con;
    // Both results are set, so the same body serves either mode.
    con.install_result = qv::err("open SCM: IO error in winapi call");
    con.uninstall_result = qv::err("open SCM: IO error in winapi call");
    // A failed registration exits with 1, apart from the 2 of a usage error.
    EXPECT_EQ(con.run({mode}), 1);
    EXPECT_EQ(con.out, "");
    EXPECT_EQ(con.err, "qorva-helper: open SCM: IO error in winapi call\n");
    // The log line has the prefix "error: " and no line feed, while standard error gets the
    // program name and a line feed.
    EXPECT_EQ(con.log, std::vector<std::string>{"error: open SCM: IO error in winapi call"});
  }
}

}  // namespace
