// The command table on a headless app with fake OS ports: name matching, argument reading, and
// each command's answer, effect and log line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/agent_id.h"
#include "app/commands.h"
#include "support/fake_app.h"
#include "support/guard_fixture.h"

namespace qv::desktop {
namespace {

using testing::FakeApp;
using testing::FakeAppEnded;
using qv::log::Level;

// What the fake ports were asked, and what they answer.
struct FakePorts {
  HelperOutcome helper = HelperOutcome::unavailable();
  Result<int> taskkill = 0;
  Status open_status;
  std::vector<std::uint64_t> helper_asked;
  std::vector<std::uint64_t> taskkill_asked;
  std::vector<std::string> opened;

  CommandPorts ports() {
    return {[this](std::uint64_t pid) {
              helper_asked.push_back(pid);
              return helper;
            },
            [this](std::uint64_t pid) {
              taskkill_asked.push_back(pid);
              return taskkill;
            },
            [this](const std::string& url) {
              opened.push_back(url);
              return open_status;
            }};
  }
};

struct Outcome {
  bool known = false;
  int replies = 0;
  std::optional<Result<OrderedJson>> answer;

  bool ok() const { return answer && answer->ok(); }
  std::string error() const { return answer && !answer->ok() ? answer->error() : ""; }
  OrderedJson value() const { return ok() ? answer->value() : OrderedJson("<no value>"); }
};

class Commands : public testing::GuardTest {
 protected:
  Outcome run(std::string name, CommandArgs args = Json::object()) {
    Outcome out;
    CommandPorts p = fake.ports();
    out.known = dispatch_command_with(p, app, {std::move(name), std::move(args),
                                               [&out](Result<OrderedJson> r) {
                                                 ++out.replies;
                                                 out.answer = std::move(r);
                                               }});
    return out;
  }
  std::vector<testing::LogCapture::Line> lines_at(Level level) const {
    std::vector<testing::LogCapture::Line> out;
    for (auto& l : log.lines())
      if (l.level == level) out.push_back(l);
    return out;
  }

  std::shared_ptr<FakeApp> fake_app = std::make_shared<FakeApp>();
  AppHandlePtr app = fake_app;
  FakePorts fake;
};

// ---- names ---------------------------------------------------------------------------------

TEST_F(Commands, EveryTableNameIsKnownAndNothingElse) {
  const std::vector<std::string> table = {
      "append_log", "restart_app", "bring_to_front", "update_tray_tooltip", "open_external_url",
      "get_agent_id", "get_idle_time", "get_idle_state", "set_idle_threshold",
      "set_inactive_tracking", "suppress_auto_clockout", "set_idle_clockout_enabled",
      "confirm_presence", "set_clock_status", "set_active_task", "set_auth_context",
      "refresh_auth_context", "set_session_foreign", "has_screen_recording_permission", "capture_screenshot",
      "screen_fingerprint", "get_active_window_info", "terminate_process", "read_hosts_block",
      "write_hosts_block", "privileged_helper_status", "install_privileged_helper",
      "install_update_silently"};
  EXPECT_EQ(std::vector<std::string>(command_names().begin(), command_names().end()), table);

  for (const std::string& name : {"get_idle_time", "get_agent_id", "read_hosts_block"})
    EXPECT_TRUE(run(name).known) << name;

  for (const char* name : {"Get_idle_time", "GET_IDLE_TIME", "get_idle_time ", " get_idle_time",
                           "getIdleTime", "get_idle", "get_idle_time_x", "", "shell|http_fetch"}) {
    Outcome o = run(name);
    EXPECT_FALSE(o.known) << name;
    EXPECT_EQ(o.replies, 0) << name;
  }
  EXPECT_NE(command_not_found_text("getIdleTime").find("not found"), std::string::npos);
}

// ---- argument reading ----------------------------------------------------------------------

TEST_F(Commands, CountArgumentsTakeOnlyNonNegative64BitIntegers) {
  struct Case {
    const char* args;  // JSON text of the arguments
    bool accepted;
    std::uint64_t stored;
  };
  const Case cases[] = {
      {R"({"seconds":300})", true, 300},
      {R"({"seconds":18446744073709551615})", true, 18446744073709551615ull},
      {R"({"seconds":600.5})", false, 600},
      {R"({"seconds":300.0})", false, 600},
      {R"({"seconds":-1})", false, 600},
      {R"({"seconds":null})", false, 600},
      {R"({"seconds":"300"})", false, 600},
      {R"({"seconds":true})", false, 600},
      {R"({})", false, 600},
      {R"({"seconds":18446744073709551616})", false, 600},
  };
  for (const Case& c : cases) {
    idle_threshold_secs = 600;
    log.clear();
    Outcome o = run("set_idle_threshold", Json::parse(c.args));
    EXPECT_TRUE(o.known);
    EXPECT_EQ(o.replies, 1) << c.args;
    EXPECT_EQ(idle_threshold_secs.load(), c.stored) << c.args;
    if (c.accepted) {
      EXPECT_TRUE(o.ok()) << c.args;
    } else {
      EXPECT_NE(o.error().find("set_idle_threshold"), std::string::npos) << c.args;
      EXPECT_NE(o.error().find("seconds"), std::string::npos) << c.args;
      EXPECT_TRUE(log.lines().empty()) << c.args;
    }
  }
}

TEST_F(Commands, OtherKindsRefuseWhatTheyDoNotTake) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;  // named in the error
  };
  const Case cases[] = {
      {"set_clock_status", R"({"clocked":"true"})", "clocked"},
      {"set_clock_status", R"({"clocked":1})", "clocked"},
      {"update_tray_tooltip", R"({"text":5})", "text"},
      {"update_tray_tooltip", R"({"text":null})", "text"},
      {"write_hosts_block", R"({"domains":["a.com",2]})", "domains"},
      {"write_hosts_block", R"({"domains":"a.com"})", "domains"},
      {"set_active_task", R"({"taskId":7})", "taskId"},
      {"has_screen_recording_permission", R"({})", "prompt"},
      {"terminate_process", R"({"pid":-5})", "pid"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.command, Json::parse(c.args));
    EXPECT_TRUE(o.known);
    EXPECT_NE(o.error().find(c.command), std::string::npos) << c.command << " " << c.args;
    EXPECT_NE(o.error().find(c.key), std::string::npos) << c.command << " " << c.args;
  }
  EXPECT_FALSE(clocked_in.load());
  EXPECT_TRUE(fake.helper_asked.empty());
}

TEST_F(Commands, TheFirstBadArgumentEndsTheCallBeforeAnyEffect) {
  // enabled is read (and valid) first; the bad keepaliveSecs still stops the whole command.
  Outcome o = run("set_inactive_tracking", Json::parse(R"({"enabled":true,"keepaliveSecs":"300"})"));
  EXPECT_NE(o.error().find("keepaliveSecs"), std::string::npos);
  EXPECT_FALSE(break_recording.load());
  EXPECT_EQ(keepalive_secs.load(), 300u);

  set_auth_context("https://old/api/v1", "a", "r", "t", "1");
  o = run("set_auth_context",
          Json::parse(R"({"apiBase":"x","accessToken":"y","refreshToken":3,"tenantId":"t","appVersion":"v"})"));
  EXPECT_NE(o.error().find("refreshToken"), std::string::npos);
  std::lock_guard lock(auth_context().lock);
  EXPECT_EQ(auth_context().value.apiBase, "https://old/api/v1");
}

TEST_F(Commands, ABinaryPayloadFailsEveryArgumentButNotCommandsWithout) {
  CommandArgs binary = std::vector<std::uint8_t>{0x7b, 0x7d, 0x00, 0xff};
  Outcome o = run("set_idle_threshold", binary);
  EXPECT_NE(o.error().find("seconds"), std::string::npos);
  EXPECT_NE(o.error().find("binary"), std::string::npos);
  o = run("set_active_task", binary);  // even an optional argument cannot be read
  EXPECT_NE(o.error().find("taskId"), std::string::npos);

  last_genuine_input_tick = clock.tick - 4'000;
  o = run("get_idle_time", binary);
  EXPECT_EQ(o.value(), 4);
}

TEST_F(Commands, OptionalArgumentsTreatNullAsAbsent) {
  set_active_task(std::string("project:7"));
  EXPECT_TRUE(run("set_active_task", Json::parse(R"({"taskId":null})")).ok());
  {
    std::lock_guard lock(auth_context().lock);
    EXPECT_FALSE(auth_context().value.taskId.has_value());
  }
  EXPECT_TRUE(run("set_active_task", Json::parse(R"({"taskId":"42"})")).ok());
  EXPECT_TRUE(run("set_active_task").ok());
  std::lock_guard lock(auth_context().lock);
  EXPECT_FALSE(auth_context().value.taskId.has_value());
}

// ---- idle readings -------------------------------------------------------------------------

TEST_F(Commands, IdleStateReportsHookHealthAroundTheRepairWindow) {
  struct Case {
    const char* name;
    bool missing;
    std::uint64_t paused_until;     // relative to now: 0 = no pause, else now + value
    std::uint64_t reinstall_ago;    // 0 = never requested
    const char* state;
  };
  const Case cases[] = {
      {"nothing pending", false, 0, 0, "healthy"},
      {"reinstall 29,999 ms ago", false, 0, 29'999, "repairing"},
      {"reinstall 30,000 ms ago", false, 0, 30'000, "healthy"},
      {"hooks missing, reinstall just asked", true, 0, 1, "failed"},
      {"repairs paused", false, 1, 0, "failed"},
  };
  for (const Case& c : cases) {
    hooks_missing = c.missing;
    hook_repair_paused_until = c.paused_until ? clock.tick + c.paused_until : 0;
    last_reinstall_request_tick = c.reinstall_ago ? clock.tick - c.reinstall_ago : 0;
    Outcome o = run("get_idle_state");
    EXPECT_EQ(o.value()["hookState"], c.state) << c.name;
  }

  hooks_missing = false;
  hook_repair_paused_until = 0;
  last_reinstall_request_tick = 0;
  last_genuine_input_tick = clock.tick - 65'900;
  genuine_input_seen = true;
  EXPECT_EQ(dump_json(run("get_idle_state").value()),
            R"({"idleSeconds":65,"hookState":"healthy","genuineSeen":true})");
}

TEST_F(Commands, IdleTimeIsZeroWithoutATickAndWhenTheTickLiesAhead) {
  EXPECT_EQ(run("get_idle_time").value(), 0);
  last_genuine_input_tick = clock.tick + 5'000;
  EXPECT_EQ(run("get_idle_time").value(), 0);
  last_genuine_input_tick = clock.tick - 1'999;
  EXPECT_EQ(run("get_idle_time").value(), 1);
}

// ---- idle-policy setters -------------------------------------------------------------------

TEST_F(Commands, IdleThresholdIgnoresZeroAndLogsEveryOtherCall) {
  EXPECT_EQ(run("set_idle_threshold", Json{{"seconds", 0}}).value(), nullptr);
  EXPECT_EQ(idle_threshold_secs.load(), 600u);
  EXPECT_TRUE(log.lines().empty());

  run("set_idle_threshold", Json{{"seconds", 300}});
  run("set_idle_threshold", Json{{"seconds", 300}});
  ASSERT_EQ(log.lines().size(), 2u);
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.level, Level::Info);
    EXPECT_EQ(l.target, "app_lib");
    EXPECT_EQ(l.message, "Idle threshold set to 300s");
  }
}

TEST_F(Commands, InactiveTrackingClampsKeepAliveAndLogsOnlyChanges) {
  struct Case {
    Json args;
    std::uint64_t keepalive;
  };
  const Case cases[] = {
      {Json{{"enabled", false}, {"keepaliveSecs", 30}}, 60},
      {Json{{"enabled", false}, {"keepaliveSecs", 5000}}, 900},
      {Json{{"enabled", false}, {"keepaliveSecs", 60}}, 60},
      {Json{{"enabled", false}, {"keepaliveSecs", 900}}, 900},
      {Json{{"enabled", false}, {"keepaliveSecs", 0}}, 60},
      {Json{{"enabled", false}, {"keepaliveSecs", nullptr}}, 123},
      {Json{{"enabled", false}}, 123},
  };
  for (const Case& c : cases) {
    keepalive_secs = 123;
    EXPECT_TRUE(run("set_inactive_tracking", c.args).ok());
    EXPECT_EQ(keepalive_secs.load(), c.keepalive) << c.args.dump();
  }
  EXPECT_TRUE(log.lines().empty());  // break_recording was false throughout

  run("set_inactive_tracking", Json{{"enabled", true}});
  run("set_inactive_tracking", Json{{"enabled", true}});
  run("set_inactive_tracking", Json{{"enabled", false}});
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[auto_clockout] break recording ON (idle clock-out unaffected)",
                "[auto_clockout] break recording OFF (idle clock-out unaffected)"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "app_lib::auto_clockout");
}

TEST_F(Commands, SuppressionHoldsUntilNowPlusTheGivenMilliseconds) {
  run("suppress_auto_clockout", Json{{"ms", 6000}});
  EXPECT_EQ(suppress_until_ms.load(), static_cast<std::int64_t>(clock.unix + 6000));
  clock.advance(1000);
  run("suppress_auto_clockout", Json{{"ms", 0}});
  EXPECT_EQ(suppress_until_ms.load(), static_cast<std::int64_t>(clock.unix.load()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Commands, IdleClockOutPolicyLogsOnlyChanges) {
  run("set_idle_clockout_enabled", Json{{"enabled", true}});  // already on
  run("set_idle_clockout_enabled", Json{{"enabled", false}});
  run("set_idle_clockout_enabled", Json{{"enabled", false}});
  run("set_idle_clockout_enabled", Json{{"enabled", true}});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[auto_clockout] idle clock-out DISABLED by policy",
                                "[auto_clockout] idle clock-out ENABLED by policy"}));
  EXPECT_TRUE(idle_clockout_enabled.load());
}

// ---- attendance setters --------------------------------------------------------------------

TEST_F(Commands, ClockStatusLogsAChangeAtInfoAndARepeatAtDebug) {
  run("set_clock_status", Json{{"clocked", true}});
  run("set_clock_status", Json{{"clocked", true}});
  run("set_clock_status", Json{{"clocked", false}});
  std::vector<std::string> app_lib;
  for (const auto& l : log.lines())
    if (l.target == "app_lib")
      app_lib.push_back((l.level == Level::Info ? "I " : "D ") + l.message);
  EXPECT_EQ(app_lib, (std::vector<std::string>{"I Clock status: IN",
                                               "D Clock status (unchanged): IN",
                                               "I Clock status: OUT"}));
  EXPECT_EQ(clock_generation.load(), 1u);
}

TEST_F(Commands, ThinSettersReachTheAttendanceState) {
  run("set_auth_context", Json{{"apiBase", "https://h/api/v1"}, {"accessToken", "at"},
                               {"refreshToken", ""}, {"tenantId", "t1"}, {"appVersion", "2.0"}});
  {
    std::lock_guard lock(auth_context().lock);
    EXPECT_EQ(auth_context().value.apiBase, "https://h/api/v1");
    EXPECT_EQ(auth_context().value.refreshToken, "");
    EXPECT_EQ(auth_context().value.appVersion, "2.0");
  }
  run("set_session_foreign", Json{{"foreign", true}});
  EXPECT_TRUE(session_foreign.load());

  hooks_missing = true;
  clock.since_start = 4242;
  EXPECT_EQ(run("confirm_presence").value(), nullptr);
  EXPECT_EQ(presence_confirmed_ms.load(), 4242);
}

// ---- inline bodies -------------------------------------------------------------------------

TEST_F(Commands, BringToFrontSendsItsFiveRequestsOnlyToAnExistingWindow) {
  fake_app->request_status = err("window gone");  // outcomes are ignored
  EXPECT_EQ(run("bring_to_front").value(), nullptr);
  EXPECT_EQ(fake_app->requests(),
            (std::vector<std::string>{"unminimize main", "show main", "center main",
                                      "set_focus main", "attention_critical main"}));

  fake_app->clear();
  fake_app->has_main = false;
  EXPECT_EQ(run("bring_to_front").value(), nullptr);
  EXPECT_TRUE(fake_app->requests().empty());
}

TEST_F(Commands, TrayTooltipIsOnlyLoggedAtDebug) {
  EXPECT_EQ(run("update_tray_tooltip", Json{{"text", "Clocked in · 02:10"}}).value(), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::Debug);
  EXPECT_EQ(log.lines()[0].message, "Tray: Clocked in · 02:10");
  EXPECT_TRUE(fake_app->calls().empty());
}

TEST_F(Commands, ScreenRecordingPermissionIsAlwaysGranted) {
  EXPECT_EQ(run("has_screen_recording_permission", Json{{"prompt", false}}).value(), true);
  EXPECT_EQ(run("has_screen_recording_permission", Json{{"prompt", true}}).value(), true);
}

TEST_F(Commands, AgentIdIsTheProcessIdentity) {
  EXPECT_EQ(run("get_agent_id").value(), current_agent_id());
}

TEST_F(Commands, AppendLogWritesTheRenderersLine) {
  EXPECT_EQ(run("append_log", Json{{"level", "warn"}, {"message", "[IdleWarning] shown"}}).value(),
            nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].target, "app_lib::renderer");
  EXPECT_EQ(log.lines()[0].level, Level::Warn);
  EXPECT_NE(run("append_log", Json{{"level", "info"}}).error().find("message"), std::string::npos);
}

TEST_F(Commands, OpenExternalUrlHandsOverOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1&c=2", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:hr@example.com", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"C:\\Windows\\system32\\calc.exe", false},
      {"//example.com", false},
      {"example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    fake.opened.clear();
    Outcome o = run("open_external_url", Json{{"url", c.url}});
    EXPECT_EQ(o.ok(), c.opened) << c.url;
    if (c.opened)
      EXPECT_EQ(fake.opened, std::vector<std::string>{c.url}) << c.url;
    else
      EXPECT_TRUE(fake.opened.empty()) << c.url;
  }

  fake.open_status = err("No such file or directory (os error 2)");
  EXPECT_EQ(run("open_external_url", Json{{"url", "https://x.test"}}).error(),
            "No such file or directory (os error 2)");
}

TEST_F(Commands, TerminateProcessAsksTheHelperThenFallsBackToTaskkill) {
  struct Case {
    const char* name;
    std::uint64_t pid;
    HelperOutcome helper;
    Result<int> taskkill;
    bool helper_asked;
    bool taskkill_run;
    const char* error;  // nullptr: answers null
  };
  const Case cases[] = {
      {"pid 0", 0, HelperOutcome::done(), 0, false, false, "invalid pid"},
      {"helper done", 4321, HelperOutcome::done(), 0, true, false, nullptr},
      {"helper refuses", 4321, HelperOutcome::refused("process is protected"), 0, true, false,
       "process is protected"},
      {"taskkill exits 0", 4321, HelperOutcome::unavailable(), 0, true, true, nullptr},
      {"taskkill exits 128", 4321, HelperOutcome::unavailable(), 128, true, true,
       "taskkill failed (exit Some(128))"},
      {"taskkill exits 1", 4321, HelperOutcome::unavailable(), 1, true, true,
       "taskkill failed (exit Some(1))"},
      {"taskkill cannot start", 4321, HelperOutcome::unavailable(),
       err("The system cannot find the file specified. (os error 2)"), true, true,
       "The system cannot find the file specified. (os error 2)"},
  };
  for (const Case& c : cases) {
    fake.helper_asked.clear();
    fake.taskkill_asked.clear();
    fake.helper = c.helper;
    fake.taskkill = c.taskkill;
    Outcome o = run("terminate_process", Json{{"pid", c.pid}});
    if (c.error)
      EXPECT_EQ(o.error(), c.error) << c.name;
    else
      EXPECT_EQ(o.value(), nullptr) << c.name;
    EXPECT_EQ(!fake.helper_asked.empty(), c.helper_asked) << c.name;
    EXPECT_EQ(!fake.taskkill_asked.empty(), c.taskkill_run) << c.name;
    if (c.taskkill_run) EXPECT_EQ(fake.taskkill_asked[0], c.pid) << c.name;
  }
  EXPECT_TRUE(log.lines().empty());
}

// ---- monitoring services and the two that do not answer at once ----------------------------

// The monitoring commands call the real services (screen, hosts file, helper), which have tests of
// their own; here only the foreground window's JSON form, whose key order the page relies on.
TEST_F(Commands, ActiveWindowInfoKeepsItsKeyOrder) {
  ActiveWindowInfo info{"Editor", "notes.txt", 77, "/usr/bin/editor"};
  EXPECT_EQ(dump_json(to_json(info)),
            R"({"app_name":"Editor","title":"notes.txt","process_id":77,"process_path":"/usr/bin/editor"})");
}

TEST_F(Commands, SilentUpdateAnswersLaterFromAnotherThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<OrderedJson>> answer;
  std::thread::id answered_on;
  bool known = dispatch_command_with(fake.ports(), app,
                                     {"install_update_silently", Json::object(),
                                      [&](Result<OrderedJson> r) {
                                        std::lock_guard lock(mu);
                                        answer = std::move(r);
                                        answered_on = std::this_thread::get_id();
                                        cv.notify_all();
                                      }});
  EXPECT_TRUE(known);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); }));
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

TEST_F(Commands, RestartAppRestartsWithoutAnswering) {
  int replies = 0;
  try {
    dispatch_command_with(fake.ports(), app,
                          {"restart_app", Json::object(), [&](Result<OrderedJson>) { ++replies; }});
    ADD_FAILURE() << "restart returned";
  } catch (const FakeAppEnded& ended) {
    EXPECT_TRUE(ended.restart);
  }
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace qv::desktop
