// The system's own end of the program: the log's line, later launches turned away to the next
// copy, and the page's event for each reason, one ending at a time, the page's answer or the
// limit, the same signal again that ends at once while any other end waits with the ending under
// way, a page whose web process ends before or during the ending, and the page's answer as it
// reaches the shell through the bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "facilities.h"
#include "program_ending.h"
#include "support/log_capture.h"

namespace {

using namespace qv;
using namespace qv::shell;
using qv::desktop::testing::LogCapture;

// The port as a test drives it: the limit's timer fires only when the test says so.
struct FakePort {
  std::vector<std::string> calls;  // in order: "stop taking launches", "emit {…}", "released N", "quit"
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> timers;
  ProgramEnding ending{ProgramEnding::Port{
      [this](const OrderedJson& payload) { calls.push_back("emit " + dump_json(payload)); },
      [this](std::chrono::milliseconds delay, std::function<void()> fn) {
        delays.push_back(delay);
        timers.push_back(std::move(fn));
      },
      [this] { calls.push_back("quit"); }, [this] { calls.push_back("stop taking launches"); }}};
  std::function<void()> released(int n) {
    return [this, n] { calls.push_back("released " + std::to_string(n)); };
  }
  void fire_limit() {
    for (auto& t : std::exchange(timers, {})) t();
  }
};

TEST(ProgramEnding, EachReasonIsLoggedFirstAndToldToThePage) {
  struct Case {
    SystemEnd why;
    const char* line;
    const char* payload;
  } cases[] = {
      {{SystemEndKind::Shutdown}, "qorva-desktop: ending: the system is shutting down", R"({"reason":"shutdown"})"},
      {{SystemEndKind::SessionEnd}, "qorva-desktop: ending: the session ends", R"({"reason":"session-end"})"},
      {{SystemEndKind::Signal, 15}, "qorva-desktop: ending: signal 15", R"({"reason":"signal","signal":15})"},
      {{SystemEndKind::Signal, 1}, "qorva-desktop: ending: signal 1", R"({"reason":"signal","signal":1})"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakePort port;
    port.ending.request(c.why);
    ASSERT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.line;
    EXPECT_EQ(log.lines()[0].target, "app_lib");
    // A later launch is turned away to the next copy before anything of the way out runs.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"stop taking launches", std::string("emit ") + c.payload}))
        << c.line;
    EXPECT_EQ(port.delays, std::vector<std::chrono::milliseconds>{kProgramEndingLimit});
    EXPECT_TRUE(port.ending.under_way());
  }
}

TEST(ProgramEnding, EndsOnThePagesAnswerTheLimitOrASecondRequest) {
  // After a first request (a signal, whose owner holds nothing back) and one holder of the
  // system's end (logind's inhibitor): what ends it, and what follows.
  struct Case {
    const char* name;
    std::function<void(FakePort&)> then;
    std::vector<std::string> calls;
    int lines;  // of the log
  } cases[] = {
      {"the page answers", [](FakePort& p) { p.ending.page_done(); }, {"released 1", "quit"}, 1},
      {"the limit passes", [](FakePort& p) { p.fire_limit(); }, {"released 1", "quit"}, 1},
      {"a second signal", [](FakePort& p) { p.ending.request({SystemEndKind::Signal, 15}); },
       {"released 1", "quit"}, 1},
      {"the page answers, then the limit passes",
       [](FakePort& p) {
         p.ending.page_done();
         p.fire_limit();
       },
       {"released 1", "quit"}, 1},
      {"the page answers twice",
       [](FakePort& p) {
         p.ending.page_done();
         p.ending.page_done();
       },
       {"released 1", "quit"}, 1},
      {"a request once it is over lets its holder go and ends nothing again",
       [](FakePort& p) {
         p.ending.page_done();
         p.ending.request({SystemEndKind::Shutdown}, p.released(2));
       },
       {"released 1", "quit", "released 2"}, 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakePort port;
    port.ending.request({SystemEndKind::Signal, 15}, port.released(1));
    port.calls.clear();
    c.then(port);
    EXPECT_EQ(port.calls, c.calls) << c.name;
    EXPECT_TRUE(port.ending.over()) << c.name;
    EXPECT_EQ(static_cast<int>(log.messages().size()), c.lines) << c.name;
  }
}

TEST(ProgramEnding, AnotherEndWhileItWaitsWaitsWithIt) {
  // After a first request (SIGTERM, holding 1 back): what comes next leaves the page its time;
  // the page's answer then lets go of every holder, once; a signal heard already ends at once.
  struct Case {
    const char* name;
    std::vector<SystemEnd> then;  // the second holds 2 back
    bool ends_at_once;
  } cases[] = {
      {"SIGHUP right after SIGTERM, as systemd stops a session", {{SystemEndKind::Signal, 1}}, false},
      {"a shut-down (logind's, holding its inhibitor)", {{SystemEndKind::Shutdown}}, false},
      {"the session's end (WM_ENDSESSION)", {{SystemEndKind::SessionEnd}}, false},
      {"SIGHUP, then SIGTERM again", {{SystemEndKind::Signal, 1}, {SystemEndKind::Signal, 15}}, true},
      {"SIGHUP twice", {{SystemEndKind::Signal, 1}, {SystemEndKind::Signal, 1}}, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakePort port;
    port.ending.request({SystemEndKind::Signal, 15}, port.released(1));
    port.calls.clear();
    port.ending.request(c.then[0], port.released(2));
    for (std::size_t i = 1; i < c.then.size(); ++i) port.ending.request(c.then[i]);
    if (!c.ends_at_once) {
      EXPECT_TRUE(port.calls.empty()) << c.name;
      EXPECT_TRUE(port.ending.under_way()) << c.name;
      port.ending.page_done();
    }
    EXPECT_EQ(port.calls, (std::vector<std::string>{"released 1", "released 2", "quit"})) << c.name;
    port.fire_limit();
    EXPECT_EQ(port.calls.size(), 3u) << c.name << ": nothing again at the limit";
    EXPECT_EQ(log.messages().size(), 1u) << c.name << ": the first request's line only";
  }
}

TEST(ProgramEnding, APageWhoseWebProcessEndedIsNotWaitedFor) {
  // SIGTERM to the program and its web engine together: the web view reports its process gone
  // before or after the program hears the signal. Either way the ending quits at once and says
  // why; a page gone once the ending is over changes nothing.
  const std::string signal = "qorva-desktop: ending: signal 15";
  const std::string gone(kPageGoneLine);
  struct Case {
    const char* name;
    std::function<void(FakePort&)> steps;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"gone while the ending waits",
       [](FakePort& p) {
         p.ending.request({SystemEndKind::Signal, 15}, p.released(1));
         p.ending.page_gone();
       },
       {"stop taking launches", R"(emit {"reason":"signal","signal":15})", "released 1", "quit"}, {signal, gone}},
      {"gone before the ending: nothing is told to the page, nothing waits",
       [](FakePort& p) {
         p.ending.page_gone();
         p.ending.request({SystemEndKind::Signal, 15}, p.released(1));
       },
       {"stop taking launches", "released 1", "quit"}, {signal, gone}},
      {"gone twice while the ending waits",
       [](FakePort& p) {
         p.ending.request({SystemEndKind::Signal, 15}, p.released(1));
         p.ending.page_gone();
         p.ending.page_gone();
       },
       {"stop taking launches", R"(emit {"reason":"signal","signal":15})", "released 1", "quit"}, {signal, gone}},
      {"gone after the page answered",
       [](FakePort& p) {
         p.ending.request({SystemEndKind::Signal, 15}, p.released(1));
         p.ending.page_done();
         p.ending.page_gone();
       },
       {"stop taking launches", R"(emit {"reason":"signal","signal":15})", "released 1", "quit"}, {signal}},
      {"gone while the session's end waits, its holder let go",
       [](FakePort& p) {
         p.ending.request({SystemEndKind::SessionEnd}, p.released(1));
         p.ending.request({SystemEndKind::Signal, 15}, p.released(2));
         p.ending.page_gone();
       },
       {"stop taking launches", R"(emit {"reason":"session-end"})", "released 1", "released 2", "quit"},
       {"qorva-desktop: ending: the session ends", gone}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakePort port;
    c.steps(port);
    EXPECT_EQ(port.calls, c.calls) << c.name;
    EXPECT_EQ(log.messages(), c.lines) << c.name;
    EXPECT_TRUE(port.ending.over()) << c.name;
    port.fire_limit();
    EXPECT_EQ(port.calls, c.calls) << c.name << ": nothing again at the limit";
  }
}

TEST(ProgramEnding, APageGoneWithoutAnEndingEndsNothing) {
  LogCapture log;
  FakePort port;
  port.ending.page_gone();
  EXPECT_TRUE(port.calls.empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(port.ending.under_way());
  EXPECT_FALSE(port.ending.over());
}

TEST(ProgramEnding, WithoutAnEndingThePagesAnswerEndsNothing) {
  FakePort port;
  port.ending.page_done();
  EXPECT_TRUE(port.calls.empty());
  EXPECT_FALSE(port.ending.under_way());
  EXPECT_FALSE(port.ending.over());
}

TEST(ProgramEnding, ThePagesAnswerComesThroughTheBridge) {
  config::AppConfig config = config::build_app_config();
  Router router{config, [](desktop::Invocation) { return false; }};
  FakePort port;
  PageFacilities ports;
  ports.ending = &port.ending;
  register_page_facilities(router, config, ports);

  std::vector<std::string> seen;
  auto call = [&] {
    router.route(config.app_origin(), "shell|program_ending_done", Json(nullptr), [&](Result<OrderedJson> r) {
      seen.push_back(r.ok() ? "answer " + dump_json(r.value()) : "error " + r.error());
      port.calls.push_back("answered");
    });
  };
  call();  // before any ending: answered, nothing ends
  EXPECT_EQ(port.calls, std::vector<std::string>{"answered"});
  port.calls.clear();
  port.ending.request({SystemEndKind::SessionEnd});
  call();
  // Answered before the program is told to end.
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{"stop taking launches", R"(emit {"reason":"session-end"})", "answered", "quit"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"answer null", "answer null"}));
}

}  // namespace
