// A session on Linux is the real user id of the app's copy. The app is started again as that
// user (ids and supplementary groups of the account), in the app's folder, with the environment
// that the user's closed copy had (its display, its session bus, its home).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "qv/os_error.h"
#include "system/process_lookup.h"
#include "system/process_lookup_linux.h"
#include "update_sessions.h"

namespace qv::helper {

namespace {

std::mutex environments_lock;
std::map<std::uint32_t, std::vector<std::string>>& environments() {
  static std::map<std::uint32_t, std::vector<std::string>> m;
  return m;
}

std::optional<std::vector<std::string>> read_environ(std::uint32_t pid) {
  std::ifstream in(proc_path(pid, "environ"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> vars;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) vars.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return vars;
}

}  // namespace

void remember_session_of(std::uint32_t pid, std::uint32_t session) {
  auto vars = read_environ(pid);
  if (!vars) return;
  std::lock_guard<std::mutex> lock(environments_lock);
  environments()[session] = std::move(*vars);
}

std::optional<std::uint32_t> console_session() { return std::nullopt; }

qv::Status start_app_as_session_user(const std::string& app_path, std::uint32_t session) {
  std::vector<std::string> env;
  {
    std::lock_guard<std::mutex> lock(environments_lock);
    auto it = environments().find(session);
    if (it == environments().end())
      return err(fmt::format("no signed-in user in session {} ({})", session, os_error_text(ESRCH)));
    env = it->second;
  }
  // Every lookup of the user and its groups happens here, before the fork: the child of this
  // multithreaded process calls only async-signal-safe functions until execve.
  std::vector<char> pw_buf(16384);
  passwd pw_entry{};
  passwd* pw = nullptr;
  int looked = ::getpwuid_r(static_cast<uid_t>(session), &pw_entry, pw_buf.data(), pw_buf.size(), &pw);
  if (!pw)
    return err(fmt::format("no signed-in user in session {} ({})", session,
                           os_error_text(looked ? looked : ENOENT)));
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string user = pw->pw_name;
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<std::size_t>(count));
  }

  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg0 = app_path;
  char* argv[] = {arg0.data(), nullptr};
  std::string folder(folder_of(app_path).value_or(std::string_view("/")));
  if (folder.empty()) folder = "/";

  // The child reports a failed exec through a close-on-exec pipe; success closes it unread.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err(fmt::format("start {} ({})", app_path, last_os_error()));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err(fmt::format("start {} ({})", app_path, os_error_text(e)));
  }
  if (child == 0) {
    ::close(report[0]);
    // The app runs as a grandchild, so that it belongs to init and no one need reap it.
    pid_t app = ::fork();
    if (app != 0) ::_exit(app < 0 ? 1 : 0);
    // A new session of its own: the app outlives the helper and gets none of its signals.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
    }
    int e = 0;
    if (::setresgid(gid, gid, gid) != 0 || ::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::chdir(folder.c_str()) != 0) {
      e = errno;
    } else {
      ::execve(app_path.c_str(), argv, envp.data());
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_status = 0;
  while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e))
    return err(fmt::format("start {} ({})", app_path, os_error_text(e)));
  if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
    return err(fmt::format("start {} ({})", app_path, os_error_text(EAGAIN)));
  return {};
}

}  // namespace qv::helper
