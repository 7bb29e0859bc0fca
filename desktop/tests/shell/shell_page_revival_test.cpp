// A page whose web process ends while the program runs: loaded again each time, unless it ends a
// third time within five minutes, which ends the program with its line and status; with the
// system's end under way the ending is told instead, and a page that came back is waited for by
// a later ending again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_revival.h"
#include "support/log_capture.h"

namespace {

using namespace qv;
using namespace qv::shell;
using namespace std::chrono_literals;
using qv::desktop::testing::LogCapture;

struct Fixture {
  std::vector<std::string> calls;  // "emit …", "quit", "load", "end N", "stop taking launches"
  std::vector<std::function<void()>> timers;
  PageRevival::Clock::time_point now{};
  ProgramEnding ending{ProgramEnding::Port{
      [this](const OrderedJson& payload) { calls.push_back("emit " + dump_json(payload)); },
      [this](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); },
      [this] { calls.push_back("quit"); }, [this] { calls.push_back("stop taking launches"); }}};
  PageRevival revival{ending, {[this] { return now; }, [this](int status) { calls.push_back("end " + std::to_string(status)); }}};
  void page_ends() { revival.page_ended("crashed", [this] { calls.push_back("load"); }); }
};

TEST(PageRevival, APageThatEndsIsLoadedAgainUntilItKeepsEnding) {
  const std::string end = "end " + std::to_string(kPageKeepsEndingStatus);
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> ends;  // when the page ends, from the first
    std::vector<std::string> calls;
  } cases[] = {
      {"once", {0s}, {"load"}},
      {"twice within the window", {0s, 10s}, {"load", "load"}},
      {"a third time within five minutes", {0s, 10s, 299s}, {"load", "load", end}},
      {"three times spread past five minutes", {0s, 200s, 300s}, {"load", "load", "load"}},
      {"every four minutes for an hour",
       {0s, 240s, 480s, 720s, 960s, 1200s},
       {"load", "load", "load", "load", "load", "load"}},
      {"nothing after the program was ended", {0s, 1s, 2s, 3s}, {"load", "load", end}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Fixture f;
    const auto start = f.now;
    for (auto at : c.ends) {
      f.now = start + at;
      f.page_ends();
      f.revival.page_loaded();
    }
    EXPECT_EQ(f.calls, c.calls) << c.name;
    const auto lines = log.messages();
    const bool ended = !c.calls.empty() && c.calls.back() == end;
    ASSERT_FALSE(lines.empty()) << c.name;
    if (ended) {
      EXPECT_EQ(lines.back(), page_keeps_ending_line()) << c.name;
      EXPECT_EQ(log.lines().back().level, qv::log::Level::Error) << c.name;
    } else {
      EXPECT_EQ(lines.back(), page_reload_line("crashed")) << c.name;
    }
  }
}

TEST(PageRevival, WithTheSystemsEndUnderWayTheEndingIsToldAndNothingIsLoaded) {
  LogCapture log;
  Fixture f;
  f.ending.request({SystemEndKind::Signal, 15});
  f.page_ends();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"stop taking launches", R"(emit {"reason":"signal","signal":15})", "quit"}));
  EXPECT_EQ(log.messages().back(), kPageGoneLine);
}

TEST(PageRevival, APageThatCameBackIsWaitedForByALaterEnding) {
  struct Case {
    const char* name;
    bool loaded;  // the new page started loading before the system's end
    std::vector<std::string> calls;
  } cases[] = {
      {"back before the end: the ending tells it and waits", true,
       {"load", "stop taking launches", R"(emit {"reason":"shutdown"})"}},
      {"not back yet: the ending waits for nothing", false, {"load", "stop taking launches", "quit"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Fixture f;
    f.page_ends();
    if (c.loaded) f.revival.page_loaded();
    f.ending.request({SystemEndKind::Shutdown});
    EXPECT_EQ(f.calls, c.calls) << c.name;
    EXPECT_EQ(f.ending.under_way(), c.loaded) << c.name;
  }
}

}  // namespace
