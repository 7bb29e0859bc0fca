// A program started with SIGHUP ignored keeps the processes it starts (as the web engine's, with
// SIGHUP back at its default) through the hang-up a closing terminal's shell sends to its job's
// process group, whether it leads that group (a job of an interactive shell) or is a member of it
// (started in the background of a script). The process the shell knows still ends as the program
// ends, hands SIGTERM on to it, and takes the program along when it is killed itself.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "own_session_linux.h"

namespace {

using namespace std::chrono_literals;

// The process's state letter from /proc ('Z' for a zombie), or 'X' when it is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 'X';
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}
bool alive(pid_t pid) {
  char s = state_of(pid);
  return s != 'Z' && s != 'X';
}
// Whether `pid` stops being alive within `limit`.
bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
// Our child's wait status within `limit`; -1 when it has not ended (it is killed then) or was
// waited for already.
int wait_within(pid_t child, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

constexpr int kEndedBySigterm = 7;

// The program: SIGHUP ignored as it inherited it, its own session, its way out on SIGTERM (exit
// 7), and one process of its own that starts with SIGHUP at its default, as the web engine's do.
// It reports its pid and that process's pid, then waits for its end.
[[noreturn]] void run_program(int report) {
  ::signal(SIGHUP, SIG_IGN);
  qv::shell::start_own_session();
  struct sigaction term {};
  term.sa_handler = [](int) { ::_exit(kEndedBySigterm); };
  ::sigaction(SIGTERM, &term, nullptr);
  pid_t engine = ::fork();
  if (engine == 0) {
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    for (;;) ::pause();
  }
  pid_t pids[2] = {::getpid(), engine};
  (void)!::write(report, pids, sizeof pids);
  for (;;) ::pause();
}

enum class End { SigtermToTheJob, ProgramKilled, JobKilled };

TEST(OwnSession, TheProgramsProcessesOutliveTheTerminalsHangUpAndTheJobEndsAsTheProgramEnds) {
  struct Case {
    const char* name;
    bool leads_its_group;
    End end;
  } cases[] = {
      {"an interactive shell's job, ended with SIGTERM to it", true, End::SigtermToTheJob},
      {"an interactive shell's job whose program is killed", true, End::ProgramKilled},
      {"an interactive shell's job killed itself", true, End::JobKilled},
      {"a script's background job, ended with SIGTERM", false, End::SigtermToTheJob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group the terminal's shell hangs up: the job's own, or one its launcher leads.
    pid_t launcher = -1;
    if (!c.leads_its_group) {
      launcher = ::fork();
      ASSERT_GE(launcher, 0);
      if (launcher == 0) {
        ::signal(SIGHUP, SIG_IGN);
        ::setpgid(0, 0);
        for (;;) ::pause();
      }
      ::setpgid(launcher, launcher);
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t job = ::fork();
    ASSERT_GE(job, 0);
    if (job == 0) {
      ::close(report[0]);
      ::setpgid(0, c.leads_its_group ? 0 : launcher);
      run_program(report[1]);
    }
    ::setpgid(job, c.leads_its_group ? job : launcher);
    ::close(report[1]);
    const pid_t group = c.leads_its_group ? job : launcher;
    pid_t pids[2] = {-1, -1};
    pollfd p{report[0], POLLIN, 0};
    bool reported = ::poll(&p, 1, 10000) == 1 && ::read(report[0], pids, sizeof pids) == sizeof pids;
    ::close(report[0]);
    const pid_t program = pids[0], engine = pids[1];
    EXPECT_TRUE(reported);
    if (reported) {
      EXPECT_EQ(program == job, !c.leads_its_group) << "only a group's leader leaves a process behind";
      EXPECT_EQ(::getsid(program), program) << "the program runs in a session of its own";
      EXPECT_EQ(::getsid(engine), program) << "and what it starts is born there";

      // The terminal closes: its shell hangs up the job's group.
      ::killpg(group, SIGHUP);
      EXPECT_FALSE(dies_within(engine, 300ms)) << "the program's own process survives the hang-up";
      EXPECT_TRUE(alive(job) && alive(program));

      int status = 0;
      switch (c.end) {
        case End::SigtermToTheJob:
          ::kill(job, SIGTERM);
          status = wait_within(job, 10s);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEndedBySigterm) << "status " << status;
          break;
        case End::ProgramKilled:
          ::kill(program, SIGKILL);
          status = wait_within(job, 10s);
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
          break;
        case End::JobKilled:
          ::kill(job, SIGKILL);
          status = wait_within(job, 10s);
          EXPECT_TRUE(dies_within(program, 10s)) << "the program goes with its job";
          break;
      }
      ::kill(engine, SIGKILL);
    }
    if (alive(job)) ::kill(job, SIGKILL);
    (void)wait_within(job, 10s);
    if (program > 0 && alive(program)) ::kill(program, SIGKILL);
    if (launcher > 0) {
      ::kill(launcher, SIGKILL);
      (void)wait_within(launcher, 10s);
    }
  }
}

}  // namespace
