// The helper log: the line format, and lines appended to a fixture folder.
#include <gtest/gtest.h>

#include <fstream>

#include "support/core_fixture.h"
#include "system/helper_log.h"

namespace {

using namespace qv::helper;
using qv::helper::testing::slurp;

TEST(HelperLog, LineFormat) {
  struct Case {
    LogTime t;
    std::string message, want;
  } cases[] = {
      {{2026, 3, 7, 9, 5, 2}, "install: service created + started", "2026-03-07 09:05:02 install: service created + started\n"},
      {{999, 12, 31, 23, 59, 59}, "x", "0999-12-31 23:59:59 x\n"},
      {{12026, 1, 1, 0, 0, 0}, "x", "12026-01-01 00:00:00 x\n"},
      {{2026, 1, 2, 3, 4, 5}, "", "2026-01-02 03:04:05 \n"},
      {{2026, 1, 2, 3, 4, 5}, "two\r\nlines ", "2026-01-02 03:04:05 two  lines \n"},
      // No message ends its line or shows a record of its own to any reader.
      {{2026, 1, 2, 3, 4, 5}, "a\x0B" "2026-01-02 03:04:06 forged", "2026-01-02 03:04:05 a\\x0B2026-01-02 03:04:06 forged\n"},
      {{2026, 1, 2, 3, 4, 5}, "a\f\x1C\x1D\x1E", "2026-01-02 03:04:05 a\\x0C\\x1C\\x1D\\x1E\n"},
      {{2026, 1, 2, 3, 4, 5}, "nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "2026-01-02 03:04:05 nel\\u0085ls\\u2028ps\\u2029\n"},
      {{2026, 1, 2, 3, 4, 5}, std::string("esc\x1B[1Anul\0bs\b", 14), "2026-01-02 03:04:05 esc\\x1B[1Anul\\x00bs\\x08\n"},
      {{2026, 1, 2, 3, 4, 5}, "caf\xC3\xA9 {}", "2026-01-02 03:04:05 caf\xC3\xA9 {}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.t, c.message), c.want);
}


using LogFolder = qv::helper::testing::FixtureFolder;

TEST_F(LogFolder, CreatesTheFolderAndOnlyAppends) {
  auto dir = root / "ProgramData" / "Qorva";
  {
    std::filesystem::create_directories(root / "old");
  }
  ASSERT_TRUE(append_log_line(dir, "2026-01-01 00:00:00 first\n"));
  ASSERT_TRUE(append_log_line(dir, "2026-01-01 00:00:01 second\n"));
  EXPECT_EQ(slurp(dir / "helper.log"), "2026-01-01 00:00:00 first\n2026-01-01 00:00:01 second\n");
  // A file that was moved away is simply created again.
  std::filesystem::rename(dir / "helper.log", root / "old" / "helper.log");
  ASSERT_TRUE(append_log_line(dir, "third\n"));
  EXPECT_EQ(slurp(dir / "helper.log"), "third\n");
}

TEST_F(LogFolder, UnusableFolderLosesTheLineQuietly) {
  std::ofstream(root / "file") << "x";
  std::ofstream(root / "blocker") << "x";
  EXPECT_FALSE(append_log_line(root / "file", "line\n"));               // a file where the folder should be
  EXPECT_FALSE(append_log_line(root / "blocker" / "Qorva", "line\n"));  // cannot be created
}

// The first line that is lost is told to the administrator, once.
TEST(HelperLog, TheFirstLostLineIsToldOnce) {
  std::vector<std::string> told;
  std::atomic<bool> once{false};
  bool writable = false;
  auto append = [&](const std::filesystem::path&, std::string_view) { return writable; };
  auto tell = [&](std::string_view m) { told.emplace_back(m); };
  for (const char* line : {"a\n", "b\n"}) log_line_or_tell("logs", line, append, tell, once);
  writable = true;
  log_line_or_tell("logs", "c\n", append, tell, once);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "qorva-helper cannot write its log in logs; its lines are lost until that folder is the "
                     "helper's own again (first lost line: a)");
}

}  // namespace
