// The command bodies' Linux back end: the address goes to xdg-open as one argument, never
// through a shell, and the taskkill stand-in ends a whole process tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "qv/fs.h"
#include "support/eventually.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

TEST(LinuxOpener, TheAddressIsOneArgumentOfXdgOpen) {
  // A stand-in xdg-open first on the path records its arguments, one per line.
  fs::path dir = fs::temp_directory_path() / ("qv-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path record = dir / "args";
  fs::path marker = dir / "pwned";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string()
           << "'; done\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  std::string url = "https://example.com/?a=1&b=$(touch " + marker.string() + ");x`id`";
  ASSERT_TRUE(check_external_url(url).ok());
  Status s = system_open_url(url);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(s.ok()) << s.error();

  ASSERT_TRUE(eventually([&] { return fs::exists(record) && read_file(record)->size() > url.size(); }));
  EXPECT_EQ(*read_file(record), url + "\n");
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

TEST(LinuxOpener, AMissingOpenerIsTheSystemsError) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  Status s = system_open_url("https://example.com");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("os error"), std::string::npos);
}

TEST(LinuxTaskkill, EndsTheProcessAndItsChildren) {
  // A shell whose child sleeps: both must end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
    ::write(fds[1], &child, sizeof child);
    ::execlp("sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  pid_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ::close(fds[1]);

  auto code = system_run_taskkill(static_cast<std::uint64_t>(parent));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The grandchild is not ours to wait for: it is gone once kill(0) finds nothing (or a zombie
  // reparented to init, which kill still reaches; its state then reads Z).
  EXPECT_TRUE(eventually([child] {
    if (::kill(child, 0) != 0) return true;
    auto stat = read_file("/proc/" + std::to_string(child) + "/stat");
    return stat && stat->find(") Z") != std::string::npos;
  }));
}

TEST(LinuxTaskkill, AProcessThatDoesNotExistExitsWith128) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto code = system_run_taskkill(static_cast<std::uint64_t>(gone));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 128);
  EXPECT_EQ(*system_run_taskkill(1ull << 40), 128);
}

}  // namespace
}  // namespace qv::desktop
