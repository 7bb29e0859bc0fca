// The Linux back end of `kill`: sessions from /proc, and the target held through its /proc folder;
// the sender of a request, held from its connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "pipe/requests.h"
#include "system/process_lookup_linux.h"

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

// A program that connects to the helper's socket and then runs `exe`: the connection's peer is
// the process that runs that file.
struct ConnectedProgram {
  pid_t pid = -1;
  int connection = -1;  // the helper's end
  ~ConnectedProgram() {
    if (connection >= 0) ::close(connection);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start_connected(ConnectedProgram& p, const std::filesystem::path& dir, const std::string& exe) {
  const std::string socket_path = (dir / "socket").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  p.pid = ::fork();
  if (p.pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept open across the exec
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(p.pid, 0);
  p.connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(p.connection, 0);
  for (int i = 0; i < 500 && read_link(proc_path(static_cast<std::uint32_t>(p.pid), "exe")) != exe; ++i)
    ::usleep(10000);
  ASSERT_EQ(read_link(proc_path(static_cast<std::uint32_t>(p.pid), "exe")), exe);
}

// A package upgrade replaces the app's file while it runs; the app that runs on is still the
// desktop app beside the helper, for `kill`, `write_hosts` and `install_update` alike.
TEST(HeldPeerLinux, AnAppWhoseFileWasReplacedWhileItRunsIsStillTheApp) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    void (*replace)(const fs::path& app);
  } cases[] = {
      {"replaced by a rename",
       [](const fs::path& app) {
         fs::copy_file("/bin/sleep", app.string() + ".new");
         fs::rename(app.string() + ".new", app);
       }},
      {"deleted", [](const fs::path& app) { fs::remove(app); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/qv-held-peer-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path dir = tmpl;
    const fs::path app = dir / kAppExeName;
    fs::copy_file("/bin/sleep", app);
    {
      ConnectedProgram p;
      start_connected(p, dir, app.string());
      c.replace(app);
      ASSERT_EQ(read_link(proc_path(static_cast<std::uint32_t>(p.pid), "exe")), app.string() + " (deleted)");

      std::unique_ptr<ClientProcess> peer = hold_connected_client(p.connection);
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->image_path(), app.string());
      RequestPort port;
      port.own_image_path = [&] { return std::optional<std::string>((dir / kHelperExeName).string()); };
      qv::Status sender = requester_is_app(*peer, port);
      EXPECT_TRUE(sender.ok()) << sender.error();
      auto requesting = peer->open_requesting();
      ASSERT_TRUE(requesting) << requesting.error();
      EXPECT_EQ(requesting->exe_path, app.string());
    }
    fs::remove_all(dir);
  }
}

}  // namespace
