// The install job's system calls on Linux: process handles are pidfds, the installer is
// `dpkg -i` on the helper's database (its output is the installer log), and the hand-over starts
// the helper's `install` detached.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qv/os_error.h"
#include "system/process_lookup.h"
#include "system/process_lookup_linux.h"
#include "update_installer.h"
#include "update_job.h"

extern char** environ;

namespace qv::helper {

bool wait_for_process(const ProcessHandle& process, std::chrono::milliseconds limit) {
  if (!process.valid()) return true;
  pollfd p{static_cast<int>(process.native()), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // a failed wait goes on at once
  }
}

void terminate_process(const ProcessHandle& process) {
  if (!process.valid()) return;
  (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(process.native()), SIGKILL, nullptr, 0);
}

std::uint64_t filetime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  constexpr std::uint64_t kEpochOffset = 116444736000000000ull;
  return kEpochOffset + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

qv::Result<int> run_system_installer(const std::string& package, const std::string& log_path) {
  // The job has waited for another dpkg to end; an older package than the installed one (put in
  // place after the job's last look) is skipped by dpkg itself.
  std::vector<std::string> args = dpkg_database_args(true);
  args.push_back("--refuse-downgrade");
  args.push_back("-i");
  args.push_back(package);
  return run_with_output(dpkg_settings().dpkg, args, nullptr, &log_path);
}

std::optional<std::string> hand_over_executable() {
  auto exe = own_image_path();
  if (!exe) return exe;
  return std::string(without_deleted_mark(*exe));
}

bool helper_file_replaced() {
  // The running image through the link (it stays readable once its file is deleted), against
  // whatever stands at its path now; nothing there is no other helper to hand over to.
  auto exe = hand_over_executable();
  struct stat running {}, at_path {};
  if (!exe || ::stat("/proc/self/exe", &running) != 0 || ::stat(exe->c_str(), &at_path) != 0) return false;
  return running.st_dev != at_path.st_dev || running.st_ino != at_path.st_ino;
}

qv::Status start_helper_hand_over(const std::string& exe) {
  // Started in a session of its own with its output on the null device; a detached thread
  // reaps it, so the job does not wait for it.
  std::string arg0 = exe, arg1 = "install";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  init_child_spawn_attributes(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(os_error_text(rc));
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qv::helper
