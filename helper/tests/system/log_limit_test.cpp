// The limit on log lines that any local account can cause: a burst goes through, a flood is
// counted in one line, and lines at a normal pace are all written.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "system/log_limit.h"

namespace {

using namespace qv::helper;
using namespace std::chrono_literals;
using Clock = FloodLimitedLog::Clock;

struct Logged {
  Clock::time_point now{};  // the fake clock
  std::vector<std::string> lines;
  std::mutex lines_lock;  // the log writes outside its own lock, as the helper's log may be
  FloodLimitedLog log{[this] { return now; },
                      [this](std::string_view l) {
                        std::lock_guard<std::mutex> hold(lines_lock);
                        lines.emplace_back(l);
                      },
                      [](std::uint64_t n) { return fmt::format("{} more", n); }};
  void refuse(int times, std::string_view line = "refused") {
    for (int i = 0; i < times; ++i) log.log(line);
  }
};

TEST(FloodLimitedLog, AFloodIsCountedInOneLineBeforeTheNextOneLogged) {
  Logged l;
  l.refuse(20000);  // a loop of refused requests, all within a moment
  EXPECT_EQ(l.lines, std::vector<std::string>(FloodLimitedLog::kBurst, "refused"));
  l.now += FloodLimitedLog::kRefill - 1ms;
  l.refuse(1);
  EXPECT_EQ(l.lines.size(), FloodLimitedLog::kBurst) << "no line before the bucket holds one";
  l.now += 1ms;
  l.refuse(1, "the next one");
  ASSERT_EQ(l.lines.size(), FloodLimitedLog::kBurst + 2);
  EXPECT_EQ(l.lines[FloodLimitedLog::kBurst], fmt::format("{} more", 20000 - FloodLimitedLog::kBurst + 1));
  EXPECT_EQ(l.lines.back(), "the next one");
  l.now += FloodLimitedLog::kRefill;
  l.refuse(1);
  EXPECT_EQ(l.lines.back(), "refused") << "the count is told once";
  EXPECT_EQ(l.lines.size(), FloodLimitedLog::kBurst + 3);
}

// At a service stop, a count still held is written before the process ends, once.
TEST(FloodLimitedLog, AHeldBackCountIsWrittenAtStop) {
  Logged l;
  write_held_back_log_counts();
  EXPECT_TRUE(l.lines.empty()) << "nothing held back, nothing written";
  l.refuse(20000);
  write_held_back_log_counts();
  ASSERT_EQ(l.lines.size(), FloodLimitedLog::kBurst + 1);
  EXPECT_EQ(l.lines.back(), fmt::format("{} more", 20000 - FloodLimitedLog::kBurst));
  write_held_back_log_counts();
  l.now += FloodLimitedLog::kRefill;
  l.refuse(1, "the next one");
  EXPECT_EQ(l.lines.back(), "the next one");
  EXPECT_EQ(l.lines.size(), FloodLimitedLog::kBurst + 2) << "the count was told twice";
}

TEST(FloodLimitedLog, LinesAtTheRefillPaceAreAllWrittenAndQuietTimeSavesOnlyABurst) {
  struct Case {
    const char* what;
    Clock::duration quiet;     // before the run
    Clock::duration interval;  // between two lines of the run
    int lines;
    std::size_t written;
  } cases[] = {
      {"one a refill, for an hour", 0s, FloodLimitedLog::kRefill, 300, 300},
      {"a burst at once", 0s, 0s, FloodLimitedLog::kBurst, FloodLimitedLog::kBurst},
      {"a day of quiet, then a flood", 24h, 0s, 1000, FloodLimitedLog::kBurst},
  };
  for (const Case& c : cases) {
    Logged l;
    l.now += c.quiet;
    for (int i = 0; i < c.lines; ++i, l.now += c.interval) l.refuse(1);
    EXPECT_EQ(l.lines.size(), c.written) << c.what;
    EXPECT_EQ(std::count(l.lines.begin(), l.lines.end(), "refused"), static_cast<long>(c.written)) << c.what;
  }
}

// A flood that goes on: two lines a refill at most (a count and a refusal), and every refusal is
// either written or counted.
TEST(FloodLimitedLog, ASteadyFloodWritesTwoLinesARefillAndCountsEveryRefusal) {
  Logged l;
  const auto hour = std::chrono::duration_cast<Clock::duration>(1h);
  const int per_refill = 100;
  const int total = static_cast<int>(hour / FloodLimitedLog::kRefill) * per_refill;
  for (int i = 0; i < total; ++i, l.now += FloodLimitedLog::kRefill / per_refill) l.refuse(1);
  l.now += FloodLimitedLog::kRefill;
  l.refuse(1);
  std::uint64_t told = 0;
  for (const std::string& line : l.lines) {
    if (line == "refused") ++told;
    else told += std::stoull(line);  // "N more"
  }
  EXPECT_EQ(told, static_cast<std::uint64_t>(total) + 1);
  EXPECT_LE(l.lines.size(), FloodLimitedLog::kBurst + 2 * (hour / FloodLimitedLog::kRefill + 1));
}

TEST(FloodLimitedLog, ThreadsLoggingAtOnceLoseNoCount) {
  Logged l;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { l.refuse(1000); });
  for (auto& t : threads) t.join();
  l.now += FloodLimitedLog::kRefill;
  l.refuse(1);
  ASSERT_EQ(l.lines.size(), FloodLimitedLog::kBurst + 2);
  EXPECT_EQ(l.lines[FloodLimitedLog::kBurst], fmt::format("{} more", 4000 - FloodLimitedLog::kBurst));
}

}  // namespace
