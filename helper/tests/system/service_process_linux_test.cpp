// Programs the helper starts on Linux: exit codes, a missing program, and a clean signal state
// although the foreground run blocks SIGTERM in its own threads.
#include <gtest/gtest.h>
#include <signal.h>

#include "system/service_process.h"

namespace {

using qv::helper::run_program;

TEST(RunProgram, ExitCodesAndMissingPrograms) {
  auto ok = run_program("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  auto missing = run_program("/no/such/program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "program not found");
}

TEST(RunProgram, ChildMayBeTerminatedEvenWhenTheHelperBlocksSigterm) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto rc = run_program("/bin/sh", {"-c", "kill -TERM $$; exit 3"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(*rc, 128 + SIGTERM);
}

}  // namespace
