// The install job on a fake system: the wait for the app, which copies are closed, the sessions
// the app is started in, the installer's outcomes in the log, and the hand-over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "update/update_job.h"
#include "update/update_sessions.h"

namespace qv::helper {
namespace {

#ifdef _WIN32
const std::string kApp = "C:\\Apps\\Qorva\\qorva-desktop.exe";
const std::string kStaged = "C:\\Temp\\qorva-update-1-2.msi";
const std::string kLog = "C:\\Temp\\qorva-update-1-2.log";
#else
const std::string kApp = "/opt/qorva/qorva-desktop";
const std::string kStaged = "/tmp/qorva-update-1-2.msi";
const std::string kLog = "/tmp/qorva-update-1-2.log";
#endif
const std::string kInstaller(installer_program());

struct Copy {
  std::uint64_t created;
  std::uint32_t session;
  bool stale = false;
};

class UpdateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_service_state_for_tests();
    port.wait = [this](const ProcessHandle& h, std::chrono::milliseconds ms) {
      (void)h;
      events.push_back(fmt::format("wait {}", ms.count()));
      return ms != kAppExitWait || requester_exits;
    };
    port.terminate = [this](const ProcessHandle&) { events.push_back("terminate"); };
    port.now = [this] { return clock[clock_reads++]; };
    port.find_app_processes = [this](std::string_view app) {
      EXPECT_EQ(app, kApp);
      std::vector<AppProcess> out;
      if (lookups < listings.size())
        for (const Copy& c : listings[lookups]) {
          AppProcess p;
          p.created = c.created;
          p.session_id = c.session;
          p.stale = c.stale;
          p.pid = c.session;
          out.push_back(std::move(p));
        }
      ++lookups;
      return out;
    };
    port.note_session = [](const AppProcess&) {};
    port.start_app_in_session = [this](const std::string&, std::vector<std::uint32_t> s) {
      started.push_back(s);
      events.push_back(fmt::format("start flag {}", installing.load()));
    };
    port.run_installer = [this](const std::string& pkg, const std::string& log_path) -> qv::Result<int> {
      EXPECT_EQ(pkg, kStaged);
      EXPECT_EQ(log_path, kLog);
      events.push_back("installer");
      if (!exit_code) return err("program not found");
      installer_ended_well = installer_succeeded(*exit_code);
      return *exit_code;
    };
    port.delete_file = [this](const std::string& p) { events.push_back("delete " + p); };
    port.own_executable = [] { return std::optional<std::string>("helper-exe"); };
    port.start_hand_over = [this](const std::string& exe) -> qv::Status {
      events.push_back(fmt::format("hand over {} flag {}", exe, installing.load()));
      return {};
    };
    port.installed_version = [this](const std::string& code) {
      EXPECT_EQ(code, "edition");
      return installer_ended_well ? installed_after_success : installed_now;
    };
    port.log = [this](std::string_view m) { log.emplace_back(m); };
  }
  void TearDown() override { reset_service_state_for_tests(); }

  // A job from the requester in session 3; the staged path names no real file.
  void run(bool with_package) {
    clock_reads = 0;  // each job reads the clock from its start
    installer_ended_well = false;
    TakeOutcome taken;
    InstallJob j{InstallGuard::take(taken), RequestingProcess{kApp, ProcessHandle(), 3, 50}, "1.1.0",
                 std::nullopt, "edition"};
    if (with_package) j.staged.emplace(kStaged);
    run_install_job(std::move(j), port);
  }

  JobPort port;
  bool requester_exits = true;
  std::optional<int> exit_code = 0;
  std::optional<std::string> installed_now = "1.0.0";
  // What an installer that ends well leaves installed: the package's own version, unless it
  // skipped the package.
  std::optional<std::string> installed_after_success = "1.1.0";
  bool installer_ended_well = false;
  std::vector<std::vector<Copy>> listings;
  std::size_t lookups = 0;
  std::vector<std::uint64_t> clock{1000, 2000};
  std::size_t clock_reads = 0;
  std::vector<std::string> events, log;
  std::vector<std::vector<std::uint32_t>> started;
};

TEST_F(UpdateJob, InstallerOutcomes) {
  const std::string exit_line = "install_update: 1.1.0: " + kInstaller + " exit ";
  struct Case {
    std::optional<int> exit;
    std::vector<std::string> log;
    bool hand_over;
  } cases[] = {
      {0, {exit_line + "0"}, true},
      {3010, {exit_line + "3010"}, true},
      {1603, {"install_update: " + kInstaller + " log kept at " + kLog, exit_line + "1603"}, false},
      {-2147024894, {"install_update: " + kInstaller + " log kept at " + kLog, exit_line + "-2147024894"}, false},
      {std::nullopt, {"install_update: 1.1.0: start " + kInstaller + ": program not found"}, false},
  };
  for (const Case& c : cases) {
    exit_code = c.exit;
    events.clear();
    log.clear();
    clock_reads = 0;
    lookups = 0;
    run(true);
    EXPECT_EQ(log, c.log) << c.exit.value_or(-1);
    bool log_deleted = std::find(events.begin(), events.end(), "delete " + kLog) != events.end();
    EXPECT_EQ(log_deleted, c.hand_over);
    // The app comes back whatever the outcome, with the flag still held; the hand-over follows
    // only a success, after the flag is given back.
    EXPECT_EQ(events.back(), c.hand_over ? "hand over helper-exe flag false" : "start flag true");
    EXPECT_FALSE(installing.load());
  }
}

TEST_F(UpdateJob, ClosesCopiesCreatedBeforeEachCutOff) {
  listings = {{{999, 3}, {1000, 5}, {10, 1}},  // before the installer: cut-off 1000
              {{1999, 4}, {2000, 6}}};         // after it: cut-off 2000
  run(true);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::uint32_t>{3, 3, 1, 4}));
  EXPECT_EQ(log[0], "install_update: closed a copy of the app in session 3");
  EXPECT_EQ(log[1], "install_update: closed a copy of the app in session 1");
  EXPECT_EQ(log[3], "install_update: closed a copy of the app in session 4");
}

TEST_F(UpdateJob, AppThatDoesNotExitIsTerminated) {
  requester_exits = false;
  run(true);
  EXPECT_EQ(log.front(), "install_update: the app did not exit in time; terminating it");
  EXPECT_EQ(events[0], "wait 60000");
  EXPECT_EQ(events[1], "terminate");
  EXPECT_EQ(events[2], "wait 10000");

  requester_exits = true;
  log.clear();
  run(true);
  EXPECT_NE(log.front(), "install_update: the app did not exit in time; terminating it");
}

TEST_F(UpdateJob, RestartOnlyClosesStaleCopiesAndInstallsNothing) {
  listings = {{{1, 3, false}, {2, 7, true}}};
  run(false);
  EXPECT_EQ(log, std::vector<std::string>{"install_update: closed a copy of the app in session 7"});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(clock_reads, 0u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "installer"), 0);
  EXPECT_EQ(events.back(), "start flag true");
  EXPECT_FALSE(installing.load());
}

// The installed version is read again right before the installer runs: a package that is no
// longer newer (an administrator installed another version while the job waited) is not
// installed; the staged copy is deleted and the app started again as after any job.
TEST_F(UpdateJob, APackageNoLongerNewerIsNotInstalled) {
  struct Case {
    std::optional<std::string> installed;
    std::optional<std::string> refusal;
  } cases[] = {
      {"1.0.9", std::nullopt},
      {"1.1.0", "not installed: 1.1.0 is installed now"},
      {"1.2.0", "not installed: 1.2.0 is installed now"},
      {std::nullopt, "not installed: the product is no longer installed"},
  };
  for (const Case& c : cases) {
    installed_now = c.installed;
    events.clear();
    log.clear();
    lookups = 0;
    run(true);
    const std::string label = c.installed.value_or("none");
    EXPECT_EQ(std::count(events.begin(), events.end(), "installer"), c.refusal ? 0 : 1) << label;
    if (c.refusal) {
      EXPECT_EQ(log, std::vector<std::string>{"install_update: 1.1.0: " + *c.refusal}) << label;
      EXPECT_EQ(events.back(), "start flag true") << label << ": app not started, or handed over";
    }
    EXPECT_EQ(started.size(), 1u) << label;
    started.clear();
    EXPECT_FALSE(installing.load()) << label;
  }
}

// An installer that ends well has not always installed the package (dpkg skips one older than
// what an administrator installed after the job's last look): the version is read once more, and
// unless it is the package's, the job says so with the version found, keeps the installer's log
// and hands nothing over; the app is started again as after any job.
TEST_F(UpdateJob, AnInstallerThatEndsWellWithoutInstallingIsNoUpdate) {
  const std::string kept = "install_update: " + kInstaller + " log kept at " + kLog;
  const std::string exit_line = "install_update: 1.1.0: " + kInstaller + " exit ";
  struct Case {
    int exit;
    std::optional<std::string> found;
    std::vector<std::string> log;
  } cases[] = {
      {0, "1.2.0", {kept, exit_line + "0, but not installed: 1.2.0 is installed now"}},
      {3010, "1.0.0", {kept, exit_line + "3010, but not installed: 1.0.0 is installed now"}},
      {0, std::nullopt, {kept, exit_line + "0, but not installed: the product is no longer installed"}},
      {0, "1.1.0", {exit_line + "0"}},
  };
  for (const Case& c : cases) {
    exit_code = c.exit;
    installed_after_success = c.found;
    events.clear();
    log.clear();
    started.clear();
    lookups = 0;
    run(true);
    const std::string label = fmt::format("exit {}, found {}", c.exit, c.found.value_or("none"));
    EXPECT_EQ(log, c.log) << label;
    const bool installed = c.log.size() == 1;
    EXPECT_EQ(std::count(events.begin(), events.end(), "delete " + kLog), installed ? 1 : 0) << label;
    EXPECT_EQ(events.back(), installed ? "hand over helper-exe flag false" : "start flag true") << label;
    EXPECT_EQ(started.size(), 1u) << label;
    EXPECT_FALSE(installing.load()) << label;
  }
}

// A job that installs nothing (an administrator's newer package came first, the installer failed
// or skipped the package) hands the service over all the same when the helper's file was replaced
// meanwhile: the `install` of that package left the service to the running helper. Without such
// a file, or with a stop held, it hands nothing over; after its own installation, once.
TEST_F(UpdateJob, AJobThatInstalledNothingHandsOverToAHelperFileReplacedMeanwhile) {
  const std::string replaced_line =
      "install_update: 1.1.0: the helper's file was replaced meanwhile; handing the service over to it";
  struct Case {
    const char* what;
    std::optional<std::string> installed_before;  // the installed version at the job's last look
    std::optional<int> exit;
    std::optional<std::string> installed_after;
    bool replaced, stopping;
    std::size_t hand_overs;
  } cases[] = {
      {"a newer version installed first, file replaced", "1.2.0", 0, "1.2.0", true, false, 1},
      {"a newer version installed first, file not replaced", "1.2.0", 0, "1.2.0", false, false, 0},
      {"skipped by the installer, file replaced", "1.0.0", 0, "1.2.0", true, false, 1},
      {"the installer failed, file replaced", "1.0.0", 1603, "1.0.0", true, false, 1},
      {"file replaced, a stop held", "1.2.0", 0, "1.2.0", true, true, 0},
      {"installed by the job itself", "1.0.0", 0, "1.1.0", true, false, 1},
  };
  for (const Case& c : cases) {
    port.stop_requested = [&] { return c.stopping; };
    installed_now = c.installed_before;
    exit_code = c.exit;
    installed_after_success = c.installed_after;
    bool asked = false;
    port.helper_replaced = [&] {
      asked = true;
      return c.replaced;
    };
    events.clear();
    log.clear();
    lookups = 0;
    run(true);
    const bool installed = c.installed_after == std::optional<std::string>("1.1.0");
    EXPECT_EQ(std::count(events.begin(), events.end(), "hand over helper-exe flag false"),
              static_cast<std::ptrdiff_t>(c.hand_overs))
        << c.what;
    EXPECT_EQ(std::count(log.begin(), log.end(), replaced_line), !installed && c.replaced && !c.stopping ? 1 : 0)
        << c.what;
    EXPECT_EQ(asked, !installed) << c.what << ": asked only when the job installed nothing";
    EXPECT_EQ(started.size(), 1u) << c.what;
    started.clear();
    EXPECT_FALSE(installing.load()) << c.what;
  }
}

// A Stop held during an installation ends the service once the job has done all its steps, and
// the job hands nothing over, which would start the service again; repeated, since the job gives
// the guard back only a step before its end.
TEST_F(UpdateJob, AHeldStopWaitsForTheJobsLastStepAndTakesTheHandOversPlace) {
  for (int run_no = 0; run_no < 200; ++run_no) {
    reset_service_state_for_tests();
    std::mutex m;
    std::vector<std::string> steps;
    auto step = [&](std::string what) {
      std::lock_guard<std::mutex> lock(m);
      steps.push_back(std::move(what));
    };
    std::promise<void> job_waiting;
    std::promise<void> stop_held;
    JobPort p = port;
    p.wait = [&, first = true](const ProcessHandle&, std::chrono::milliseconds) mutable {
      if (first) {  // the job waits for the app; meanwhile the Stop comes and is held
        first = false;
        job_waiting.set_value();
        stop_held.get_future().wait();
      }
      return true;
    };
    installer_ended_well = false;
    p.run_installer = [&](const std::string&, const std::string&) -> qv::Result<int> {
      step("installer");
      installer_ended_well = true;
      return 0;
    };
    p.start_app_in_session = [&](const std::string&, std::vector<std::uint32_t>) { step("app started"); };
    p.start_hand_over = [&](const std::string&) -> qv::Status {
      step("hand over");
      return {};
    };
    p.log = [&](std::string_view line) { step(std::string(line)); };
    p.stop_requested = stop_requested;
    p.now = [] { return std::uint64_t{1000}; };

    TakeOutcome taken;
    InstallJob j{InstallGuard::take(taken), RequestingProcess{kApp, ProcessHandle(), 3, 50}, "1.1.0",
                 std::nullopt, "edition"};
    ASSERT_EQ(taken, TakeOutcome::Taken);
    j.staged.emplace(kStaged);
    std::thread job([&, j = std::move(j)]() mutable { run_install_job(std::move(j), p); });
    job_waiting.get_future().wait();
    StopSignal stop;
    std::vector<std::string> at_stop;
    std::thread stopper([&] {
      stop_when_accepted(stop, [&] { stop_held.set_value(); });
      finish_stop(std::chrono::hours(1));
      std::lock_guard<std::mutex> lock(m);
      at_stop = steps;  // what had happened when the process would end
    });
    stopper.join();
    job.join();
    const std::vector<std::string> want{
        "installer", "install_update: 1.1.0: " + kInstaller + " exit 0", "app started",
        "install_update: 1.1.0: the service is stopping; no hand-over"};
    ASSERT_EQ(at_stop, want) << "run " << run_no;
  }
}

TEST(UpdateJobParts, InstallerCommand) {
  EXPECT_EQ(msiexec_path(std::nullopt), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path("D:\\Win\\"), "D:\\Win\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_arguments("C:\\a b\\p.msi", "C:\\a b\\p.log"),
            (std::vector<std::string>{"/i", "C:\\a b\\p.msi", "/quiet", "/norestart",
                                      "MSIRESTARTMANAGERCONTROL=Disable", "MSIFASTINSTALL=1", "/l*v",
                                      "C:\\a b\\p.log"}));
  EXPECT_EQ(installer_log_path("C:\\T\\qorva-update-4-9.msi"), "C:\\T\\qorva-update-4-9.log");
  EXPECT_EQ(installer_log_path("/tmp/x.y/qorva-update-4-9"), "/tmp/x.y/qorva-update-4-9.log");
}

TEST(UpdateSessions, EachDistinctSessionOnceLowestFirst) {
  std::vector<std::string> log;
  std::vector<std::uint32_t> tried;
  auto start = [&](const std::string& app, std::uint32_t s) -> qv::Status {
    tried.push_back(s);
    if (s == 0) return err(fmt::format("no signed-in user in session {} ({})", s, 1008));
    EXPECT_EQ(app, "app");
    return {};
  };
  auto sink = [&](std::string_view m) { log.emplace_back(m); };
  start_app_in_session("app", {}, start, sink);
  EXPECT_TRUE(log.empty());
  start_app_in_session("app", {3, 0, 1, 3}, start, sink);
  EXPECT_EQ(tried, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(log, (std::vector<std::string>{"restart the app: no signed-in user in session 0 (1008)",
                                           "app restarted in session 1", "app restarted in session 3"}));
}

TEST_F(UpdateJob, AFailureInsideTheJobIsLoggedAndGivesTheGuardBack) {
  struct Case {
    const char* what;
    bool in_listing;  // else in the installer
    bool std_exception;
    std::string line;
  } cases[] = {
      {"listing the copies", true, true, "install_update: 1.1.0: the install job failed (no memory)"},
      {"the installer", false, true, "install_update: 1.1.0: the install job failed (no memory)"},
      {"something else", false, false, "install_update: 1.1.0: the install job failed (unknown exception)"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto thrower = [std_exception = c.std_exception] {
      if (std_exception) throw std::runtime_error("no memory");
      throw 7;
    };
    if (c.in_listing)
      port.find_app_processes = [thrower](std::string_view) -> std::vector<AppProcess> {
        thrower();
        return {};
      };
    else
      port.run_installer = [thrower](const std::string&, const std::string&) -> qv::Result<int> {
        thrower();
        return 0;
      };
    EXPECT_NO_THROW(run(true)) << c.what;
    EXPECT_FALSE(installing.load()) << c.what << ": the guard was kept";
    EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.what;
    log.clear();
  }
}

}  // namespace
}  // namespace qv::helper
