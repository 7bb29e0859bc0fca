// The Linux back end of `kill`: sessions from /proc, and the target held through its /proc folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipe/requests.h"

namespace {

using namespace qv::helper;

TEST(KillSessionLinux, LoginUidElseRealUid) {
  const std::string status = "Name:\tbash\nUmask:\t0022\nUid:\t1001\t1001\t1001\t1001\nGid:\t5\n";
  struct Case {
    std::optional<std::string> loginuid;
    std::string status;
    std::optional<std::uint64_t> session;
  } cases[] = {
      {"1000", status, 1000},
      {"1000\n", status, 1000},
      {"0", status, 0},                   // root's login session is a session too
      {"4294967295", status, 1001},       // none recorded: the real uid
      {std::nullopt, status, 1001},       // the kernel keeps no login uids
      {"", status, 1001},
      {"junk", status, 1001},
      {std::nullopt, "Name:\tx\n", std::nullopt},
      {std::nullopt, "Uid:\tx\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_from_proc(c.loginuid, c.status), c.session) << c.loginuid.value_or("(none)");
}

pid_t sleeper() {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

TEST(KillTargetLinux, NamesSessionsAndTerminatesTheHeldProcess) {
  pid_t child = sleeper();
  ASSERT_GT(child, 0);
  // Give the child time to run sleep (its name comes from the executable).
  for (int i = 0; i < 200; ++i) {
    auto t = open_kill_target(static_cast<std::uint64_t>(child));
    if (t && t->image_name().text == "sleep") break;
    ::usleep(10000);
  }
  auto target = open_kill_target(static_cast<std::uint64_t>(child));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->image_name().outcome, ImageLookup::Outcome::Named);
  EXPECT_EQ(target->image_name().text, "sleep");
  ASSERT_TRUE(target->session());
  EXPECT_EQ(target->session(), system_session_of(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(target->terminate_tree().ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(KillTargetLinux, AProcessThatEndedIsNotSignalledByItsId) {
  pid_t child = sleeper();
  ASSERT_GT(child, 0);
  auto target = open_kill_target(static_cast<std::uint64_t>(child));
  ASSERT_TRUE(target);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The held folder still stands for the ended process, whatever process takes its id next.
  EXPECT_EQ(target->image_name().outcome, ImageLookup::Outcome::NoProcess);
  qv::Status s = target->terminate_tree();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("kill " + std::to_string(child) + ": ", 0), 0u) << s.error();
  EXPECT_FALSE(open_kill_target(static_cast<std::uint64_t>(child)));
}

}  // namespace
