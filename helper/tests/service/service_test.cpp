// Service registration: what `install` and `uninstall` do to the service manager in each state,
// and the executable path read back from a registered command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "service/service.h"
#include "service/service_control.h"

namespace {

using namespace qv::helper;

// Spaces around the command line are trimmed, Unicode ones included: the fifth case starts with
// U+3000 and ends with U+00A0, both in UTF-8. Leading quotes go too, even two in a row. The cut
// comes right after ".exe", matched in either case, and the path keeps the case it was registered
// with.
TEST(Service, NormalisesRegisteredCommandLines) {
  struct Case {
    std::string registered, want;
  } cases[] = {
      {"\"C:\\Program Files\\Qorva HR\\qorva-helper.exe\" run", "C:\\Program Files\\Qorva HR\\qorva-helper.exe"},
      {"C:\\Qorva\\qorva-helper.exe run", "C:\\Qorva\\qorva-helper.exe"},
      {" \t\"\"C:\\Qorva\\QORVA-HELPER.EXE\" run\n", "C:\\Qorva\\QORVA-HELPER.EXE"},
      {"C:\\x.exe.d\\qorva-helper.exe run", "C:\\x.exe"},  // the first ".exe" counts
      {"\xE3\x80\x80" "C:\\tools\\helper run\xC2\xA0", "C:\\tools\\helper run"},  // no ".exe": whole
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_service_command(c.registered), c.want) << c.registered;
}

TEST(Service, RegisteredCommandLineQuotesWhenNeeded) {
  struct Case {
    std::string exe, want;
  } cases[] = {
      {"C:\\Qorva\\qorva-helper.exe", "C:\\Qorva\\qorva-helper.exe run"},
      {"C:\\Program Files\\Qorva HR\\qorva-helper.exe", "\"C:\\Program Files\\Qorva HR\\qorva-helper.exe\" run"},
      {"C:\\a b\\", "\"C:\\a b\\\\\" run"},
      {"C:\\a\"b\\\"c", "\"C:\\a\\\"b\\\\\\\"c\" run"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceDefinition{c.exe}.command_line(), c.want) << c.exe;
}

// A service manager in memory: whether the service exists, what it runs, whether it runs, and a
// script of failures.
struct FakeScm final : ServiceManager {
  // What running_executable() answers. It is kept apart from `registered` so that a test can let
  // the two differ, which is what makes an install a move.
  std::string exe = "C:\\Qorva\\qorva-helper.exe";
  bool exists = false;
  std::string registered;       // the registered executable
  bool running = false;
  bool config_readable = true;
  bool state_readable = true;
  int stop_takes_polls = 0;     // how many state reads a Stop needs to take effect; -1: never
  bool update = false;
  // The keys are the exact strings given to outcome(). Calls that are recorded without it, such as
  // "stop", "query", "read_config" and "check_location", cannot be made to fail from here; some
  // have a flag of their own.
  std::map<std::string, std::string> fail;  // operation -> error text
  // Log lines are kept out of `calls`, so a test can compare the sequence of operations without
  // them.
  std::vector<std::string> calls, log_lines;
  std::string location_error;

  // The call is recorded before the failure is looked up, so a refused operation still counts as
  // tried. Callers return on the error before they change any state, so a failed step leaves the
  // fake as it was.
  qv::Status outcome(const std::string& op) {
    calls.push_back(op);
    if (auto it = fail.find(op); it != fail.end()) return qv::err(it->second);
    return {};
  }
  // The two kinds of access get different names, so a script can refuse the manager to one command
  // and not to the other.
  qv::Status open_manager(ServiceAccess a) override {
    return outcome(a == ServiceAccess::Install ? "open_manager(install)" : "open_manager(uninstall)");
  }
  qv::Result<std::string> running_executable() override {
    if (auto st = outcome("running_executable"); !st) return qv::err(st.error());
    return exe;
  }
  // The refusal text comes from `location_error`, where empty means that the location is accepted.
  // InstallFailures expects the text back without a prefix.
  qv::Status check_protected_location(const std::string&) override {
    calls.push_back("check_location");
    if (!location_error.empty()) return qv::err(location_error);
    return {};
  }
  // A missing service is an error here. Install goes on from it to create the service, while
  // uninstall reports it and ends.
  qv::Status open_service(ServiceAccess) override {
    if (auto st = outcome("open_service"); !st) return st;
    if (!exists) return qv::err("IO error in winapi call");
    return {};
  }
  qv::Status create_service(const ServiceDefinition& def) override {
    if (auto st = outcome("create"); !st) return st;
    exists = true;
    registered = def.executable;
    return {};
  }
  void set_description(std::string_view) override { calls.push_back("describe"); }
  qv::Status start_service() override {
    if (auto st = outcome("start"); !st) return st;
    // This refusal is what install meets when it starts a service that never stopped, so the
    // "never stops" case gets its start error without a scripted failure.
    if (running) return qv::err("IO error in winapi call");  // already running
    running = true;
    return {};
  }
  // The plain path is handed back, with no quotes or " run" to remove; reading a path out of a
  // command line has its own test above.
  qv::Result<std::string> registered_executable() override {
    calls.push_back("read_config");
    if (!config_readable) return qv::err("IO error in winapi call");
    return registered;
  }
  qv::Status change_config(const ServiceDefinition& def) override {
    if (auto st = outcome("change_config"); !st) return st;
    registered = def.executable;
    return {};
  }
  // nullopt means that the state is unknown, which is different from false, still running.
  std::optional<bool> is_stopped() override {
    calls.push_back("query");
    if (!state_readable) return std::nullopt;
    // Reads before a Stop do not use up the count, because `stop_requested` is tested first. With
    // a count of 2, two reads after the Stop still say running and the third says stopped. The
    // count is then -1, so later reads cannot stop a service that has been started again.
    if (stop_requested && stop_takes_polls >= 0 && stop_takes_polls-- == 0) running = false;
    return !running;
  }
  void send_stop() override {
    calls.push_back("stop");
    // A Stop sent to a service that is not running leaves nothing pending, so it cannot take down
    // a later start.
    stop_requested = running;
  }
  qv::Status delete_service() override {
    if (auto st = outcome("delete"); !st) return st;
    exists = false;
    return {};
  }
  // Only the length is recorded and no time passes, so a wait up to the full limit costs the test
  // nothing.
  void pause(std::chrono::milliseconds ms) override { calls.push_back("pause " + std::to_string(ms.count())); }
  bool update_in_progress() override { return update; }
  void log(std::string_view m) override { log_lines.emplace_back(m); }

  bool stop_requested = false;
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

TEST(Service, InstallCreatesAMissingService) {
  FakeScm scm;
  ASSERT_TRUE(install_service(scm).ok());
  // The whole sequence is compared. The location is checked before the service is opened, and a
  // new service is neither queried nor stopped before its first start.
  EXPECT_EQ(scm.calls, (std::vector<std::string>{"open_manager(install)", "running_executable", "check_location",
                                                 "open_service", "create", "describe", "start"}));
  EXPECT_EQ(scm.registered, scm.exe);
  EXPECT_TRUE(scm.running);
  EXPECT_EQ(scm.log_lines, std::vector<std::string>{"install: service created + started"});
}

// Paths are compared without regard to ASCII case only. É (C3 89) and é (C3 A9) therefore differ,
// as do a slash and a backslash, and each such difference rewrites the registration. An update in
// progress still allows that rewrite but holds back the stop and the restart.
TEST(Service, InstallOnAnExistingService) {
  const std::string restarted = "install: service restarted on this install's helper";
  const std::string handing = "install: an update is installing; the running helper hands over when it is done";
  struct Case {
    const char* name;
    std::string registered;
    bool running, update;
    std::vector<std::string> log;
    bool stop_sent;
    // The default lets the other rows leave this out; only the non-ASCII row needs another running
    // executable.
    std::string exe = "C:\\Qorva\\qorva-helper.exe";
  } cases[] = {
      {"same executable, running", "C:\\Qorva\\qorva-helper.exe", true, false, {restarted}, true},
      {"same executable but ASCII case", "c:\\QORVA\\Qorva-Helper.EXE", true, false, {restarted}, true},
      {"same executable, stopped", "C:\\Qorva\\qorva-helper.exe", false, false, {restarted}, false},
      {"moved from elsewhere", "D:\\Old\\qorva-helper.exe", true, false,
       {"install: service moved from D:\\Old\\qorva-helper.exe to C:\\Qorva\\qorva-helper.exe", restarted}, true},
      {"slash for backslash counts as moved", "C:/Qorva/qorva-helper.exe", false, false,
       {"install: service moved from C:/Qorva/qorva-helper.exe to C:\\Qorva\\qorva-helper.exe", restarted}, false},
      {"non-ASCII case counts as moved", "C:\\\xC3\x89t\xC3\xA9\\qorva-helper.exe", false, false,
       {"install: service moved from C:\\\xC3\x89t\xC3\xA9\\qorva-helper.exe to C:\\\xC3\xA9t\xC3\xA9\\qorva-helper.exe",
        restarted},
       false, "C:\\\xC3\xA9t\xC3\xA9\\qorva-helper.exe"},
      {"update in progress leaves it running", "C:\\Qorva\\qorva-helper.exe", true, true, {handing}, false},
      {"update in progress, moved", "D:\\Old\\qorva-helper.exe", true, true,
       {"install: service moved from D:\\Old\\qorva-helper.exe to C:\\Qorva\\qorva-helper.exe", handing}, false},
  };
  for (const auto& c : cases) {
    FakeScm scm;
    scm.exists = true;
    scm.registered = c.registered;
    scm.running = c.running;
    scm.update = c.update;
    scm.exe = c.exe;
    ASSERT_TRUE(install_service(scm).ok()) << c.name;
    EXPECT_EQ(scm.log_lines, c.log) << c.name;
    EXPECT_EQ(scm.count("stop") == 1, c.stop_sent) << c.name;
    EXPECT_EQ(scm.count("create"), 0) << c.name;
    // This holds on both paths: a restart ends with a start, and during an update the running
    // service is never stopped.
    EXPECT_TRUE(scm.running) << c.name;
    // A moved registration (two log lines) now names this executable; the same one is untouched.
    EXPECT_EQ(scm.registered, c.log.size() == 2 ? c.exe : c.registered) << c.name;
  }
}

// A stop lets the request in service finish first (up to kStopWorkWait), so `install` waits
// longer than that for it before it starts the service again; a service that still runs then is
// started anyway (the start tells), and the log and the error say that the stop was not seen.
TEST(Service, InstallWaitsForTheStopThenGivesUp) {
  // Dividing one duration by another gives a plain number, here how many pauses fit into the wait.
  const int limit_polls = static_cast<int>(kInstallStopWait / kInstallStopPoll);
  // This must stay below `limit_polls`, or the second case would run into the limit instead of
  // seeing the service stop.
  const int stop_polls = static_cast<int>(kStopWorkWait / kInstallStopPoll) + 4;  // past the request's time
  const std::string pause = "pause " + std::to_string(kInstallStopPoll.count());
  const std::string restarted = "install: service restarted on this install's helper";
  const std::string gave_up = "install: the service did not stop within 30 s; starting it anyway";
  struct Case {
    const char* name;
    int stop_takes_polls;  // -1: never stops
    // An unreadable state is not taken for stopped: a Stop is sent and the full wait is used. The
    // service was never seen running either, so that case logs the ordinary restart and not the
    // give-up line.
    bool running, state_readable;
    std::string error;     // empty: installed
    int pauses;
    std::vector<std::string> log;
  } cases[] = {
      {"stops at once", 0, true, true, "", 0, {restarted}},
      {"stops once its request has finished", stop_polls, true, true, "", stop_polls, {restarted}},
      {"never stops", -1, true, true,
       "start service: IO error in winapi call (the service did not stop within 30 s)", limit_polls, {gave_up}},
      {"state unreadable: the start tells", -1, false, false, "", limit_polls, {restarted}},
  };
  for (const auto& c : cases) {
    FakeScm scm;
    scm.exists = true;
    scm.registered = scm.exe;
    scm.running = c.running;
    scm.stop_takes_polls = c.stop_takes_polls;
    scm.state_readable = c.state_readable;
    auto st = install_service(scm);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error) << c.name;
    EXPECT_EQ(scm.log_lines, c.log) << c.name;
    EXPECT_EQ(scm.count("stop"), 1) << c.name;
    // The state is read before each pause, so a service that stops at once costs none. When N
    // reads still say running, N pauses follow and read N+1 ends the wait.
    EXPECT_EQ(scm.count(pause), c.pauses) << c.name;
    EXPECT_EQ(scm.count("start"), 1) << c.name;
    if (c.error.empty() && c.state_readable) {
      // Started only once the service had stopped.
      auto start = std::find(scm.calls.begin(), scm.calls.end(), "start");
      // The last call before the start must be the state read that found the service stopped, with
      // no pause or other step between them.
      EXPECT_EQ(*(start - 1), "query") << c.name;
      EXPECT_TRUE(scm.running) << c.name;
    }
  }
}

// Most errors carry the name of the step that failed, but those from the executable path and the
// location check pass through unchanged. When the service cannot be opened, that error is dropped
// and the one from the create is reported.
TEST(Service, InstallFailures) {
  struct Case {
    const char* name;
    bool exists;
    std::map<std::string, std::string> fail;
    bool config_readable;
    std::string location_error;
    std::string want;
  } cases[] = {
      {"no rights for the manager", false, {{"open_manager(install)", "IO error in winapi call"}}, true, "",
       "open SCM: IO error in winapi call"},
      {"executable path unreadable", false, {{"running_executable", "Access is denied. (os error 5)"}}, true, "",
       "Access is denied. (os error 5)"},
      {"unprotected location", false, {}, true, "C:\\Users\\x\\qorva-helper.exe can be changed",
       "C:\\Users\\x\\qorva-helper.exe can be changed"},
      {"service may not be opened: create tells why", false, {{"create", "IO error in winapi call"}}, true, "",
       "create service: IO error in winapi call"},
      {"first start fails", false, {{"start", "IO error in winapi call"}}, true, "",
       "start service: IO error in winapi call"},
      {"config unreadable", true, {}, false, "", "read service config: IO error in winapi call"},
      {"change refused", true, {{"change_config", "IO error in winapi call"}}, true, "",
       "change service config: IO error in winapi call"},
  };
  for (const auto& c : cases) {
    FakeScm scm;
    scm.exists = c.exists;
    // This differs from the fake's own executable, so an existing service needs its registration
    // changed and the "change refused" case reaches that step.
    scm.registered = "D:\\Old\\qorva-helper.exe";
    scm.fail = c.fail;
    scm.config_readable = c.config_readable;
    scm.location_error = c.location_error;
    auto st = install_service(scm);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    // Success is logged only after the last step: when the first start fails, the service has been
    // created but no "created + started" line appears.
    EXPECT_TRUE(scm.log_lines.empty()) << c.name;
  }
  // A refused location changes nothing at all.
  FakeScm scm;
  scm.location_error = "refused";
  (void)install_service(scm);
  // The install must end before it even opens the service, so a refused program cannot become the
  // registered one.
  EXPECT_EQ(scm.count("open_service") + scm.count("create") + scm.count("change_config"), 0);
}

// Only a service known to belong to another executable is left alone, and that counts as success.
// If its configuration cannot be read, the owner is unknown and the service is deleted.
TEST(Service, Uninstall) {
  struct Case {
    const char* name;
    bool exists;
    std::string registered;
    bool running, config_readable;
    std::map<std::string, std::string> fail;
    std::string error;  // empty: success
    std::vector<std::string> log;
    bool deleted;
  } cases[] = {
      {"running service of this executable", true, "C:\\Qorva\\qorva-helper.exe", true, true, {}, "",
       {"uninstall: service deleted"}, true},
      {"stopped service", true, "C:\\Qorva\\qorva-helper.exe", false, true, {}, "", {"uninstall: service deleted"}, true},
      {"another executable's service", true, "D:\\Other\\qorva-helper.exe", true, true, {}, "",
       {"uninstall: left the helper at D:\\Other\\qorva-helper.exe"}, false},
      {"configuration unreadable: deleted anyway", true, "D:\\Other\\qorva-helper.exe", false, false, {}, "",
       {"uninstall: service deleted"}, true},
      {"no service", false, "", false, true, {}, "open service: IO error in winapi call", {}, false},
      {"no manager", true, "", false, true, {{"open_manager(uninstall)", "IO error in winapi call"}},
       "IO error in winapi call", {}, false},
      {"delete refused", true, "C:\\Qorva\\qorva-helper.exe", false, true, {{"delete", "IO error in winapi call"}},
       "delete service: IO error in winapi call", {}, false},
  };
  for (const auto& c : cases) {
    FakeScm scm;
    scm.exists = c.exists;
    scm.registered = c.registered;
    scm.running = c.running;
    scm.config_readable = c.config_readable;
    scm.fail = c.fail;
    auto st = uninstall_service(scm);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error) << c.name;
    EXPECT_EQ(scm.log_lines, c.log) << c.name;
    // A service that was never there is also absent afterwards, so a deletion counts only if it
    // existed at the start.
    EXPECT_EQ(c.exists && !scm.exists, c.deleted) << c.name;
    // The condition groups as (deleted && running) ? 1 : 0. A service that is left in place gets
    // no Stop, even while it runs, and one already stopped is deleted without a Stop or a pause.
    EXPECT_EQ(scm.count("stop"), c.deleted && c.running ? 1 : 0) << c.name;
    EXPECT_EQ(scm.count("pause 500"), c.deleted && c.running ? 1 : 0) << c.name;
  }
}

}  // namespace
