#include "own_session_linux.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace qv::shell {
namespace {

// The signals by which the job's end reaches the program: handed on, as the program handles them.
constexpr int kHandedOn[] = {SIGTERM, SIGINT};

// The process the shell knows, once the program runs in its child: it ends as the program ends.
[[noreturn]] void stand_in_for(pid_t program, const sigset_t& waited) {
  // A launcher may have left children to be reaped by the system; this process waits for its own.
  std::signal(SIGCHLD, SIG_DFL);
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      ::kill(program, sig);
      continue;
    }
    int status = 0;
    pid_t done = ::waitpid(program, &status, WNOHANG);
    if (done != program) continue;  // stopped or continued, not ended
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // Ended by a signal: this process ends by the same one.
    int by = WTERMSIG(status);
    std::signal(by, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, by);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(by);
    ::_exit(128 + by);
  }
}

}  // namespace

void start_own_session() {
  if (::setsid() >= 0) return;
  if (errno != EPERM) {
    std::fprintf(stderr, "qorva-desktop: cannot start a session of its own: %s\n", std::strerror(errno));
    return;
  }
  // The process group's leader: the program goes on in a child, which is no leader.
  sigset_t waited, before;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  for (int sig : kHandedOn) sigaddset(&waited, sig);
  ::sigprocmask(SIG_BLOCK, &waited, &before);
  const pid_t job = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    std::fprintf(stderr, "qorva-desktop: cannot start a session of its own: %s\n", std::strerror(errno));
    return;
  }
  if (program > 0) stand_in_for(program, waited);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::setsid();
  // Killed with the job (SIGKILL to the process the shell knows), as it would be without the child.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != job) ::raise(SIGKILL);
}

}  // namespace qv::shell
