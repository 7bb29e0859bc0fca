/*
 * Runs a program as a child process and reads environment variables as checked text. run_program
 * prepares the arguments, output redirection and signal state, spawns the child, then blocks until
 * it ends and turns its wait status into one number. A failure to start or to wait comes back as
 * an error instead.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qv/os_error.h"
#include "service_process.h"

extern char** environ;

namespace qv::helper {

qv::Result<int> run_program(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  // The pointers borrow the strings of program and args, which outlive the spawn call. The program
  // itself is argument 0, and the null pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (quiet) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with no signal blocked and SIGTERM at its default, whatever the helper's
  // threads block (the foreground run blocks SIGTERM to take it as Stop).
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, term;
  sigemptyset(&none);
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &term);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return qv::err("program not found");
  if (rc != 0) return qv::err(qv::os_error_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal that interrupts the wait does not end it; any other failure does.
    if (errno != EINTR) return qv::err(qv::last_os_error());
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal has no exit code, so it gets 128 plus the signal number: SIGKILL (9)
  // gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace qv::helper

#include "qv/utf.h"

namespace qv::helper {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qv::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace qv::helper
