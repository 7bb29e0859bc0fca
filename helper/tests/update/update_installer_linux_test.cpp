// The dpkg back end on a private admin directory and packages built in the test: the control
// fields of a .deb, the installed version and install location from dpkg's database, the dpkg
// lock as the installer's busy state, and the staged copy's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/child_process_linux.h"
#include "support/core_fixture.h"
#include "update/update_installer.h"
#include "update/update_sessions.h"
#include "update/update_staging.h"

namespace qv::helper {
namespace {

using testing::Child;
using testing::Pipe;
using testing::read_within;
using namespace std::chrono_literals;

// Runs the dpkg-backed installer functions against a database the tests write themselves. SetUp
// points the shared dpkg settings at folders under root, and TearDown puts the saved ones back.
// The tests then call the functions in port, the helpers that take it, or probe_system_installer,
// which has no parameters and so depends on those settings. The last two tests need no package
// database and use root for a staged copy and a small script.
class UpdateDpkg : public testing::FixtureFolder {
 protected:
  void SetUp() override {
    FixtureFolder::SetUp();
    admin = root / "admin";
    std::filesystem::create_directories(admin / "info");
    std::filesystem::create_directories(admin / "updates");
    // Saved before the assignments below: dpkg_settings() gives access to shared state, so a later
    // copy would hold the test paths and TearDown would pass them on.
    saved = dpkg_settings();
    dpkg_settings().admindir = admin.string();
    dpkg_settings().instdir = (root / "inst").string();
  }
  void TearDown() override {
    dpkg_settings() = saved;
    FixtureFolder::TearDown();
  }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // Opening truncates, so each install_status call replaces the previous record. The temporary
    // stream closes at the end of the statement, before anything reads the file.
    std::ofstream(p) << text;
  }
  // A .deb of `package` at `version`, built by dpkg-deb from a tiny tree.
  std::string build_deb(const std::string& package, const std::string& version) {
    auto tree = root / ("tree-" + package + version);
    write(tree / "DEBIAN" / "control", "Package: " + package + "\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: Qorva <dev@qorva.test>\n"
                                           "Description: test package\n");
    write(tree / "opt" / "qorva" / "qorva-desktop", "app");
    std::string out = (root / (package + "_" + version + ".deb")).string();
    std::string log;
    // --root-owner-group records root as owner of the packed files, so the build needs no root
    // rights.
    auto rc = run_with_output("dpkg-deb", {"--root-owner-group", "--build", tree.string(), out}, &log, nullptr);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed build
    // the caller still gets the path.
    EXPECT_TRUE(rc && *rc == 0) << log;
    return out;
  }
  void install_status(const std::string& status_line) {
    write(admin / "status", "Package: qorva-hr\nStatus: " + status_line +
                                "\nPriority: optional\nSection: misc\nMaintainer: Qorva <dev@qorva.test>\n"
                                "Architecture: all\nVersion: 1.0.9\nDescription: test package\n\n");
    // The expected location is instdir plus the folder of the last entry: /opt/qorva/qorva-desktop
    // gives root/inst/opt/qorva.
    write(admin / "info" / "qorva-hr.list", "/.\n/opt\n/opt/qorva\n/opt/qorva/qorva-desktop\n");
  }

  std::filesystem::path admin;
  DpkgSettings saved;
  // Made before SetUp changes the settings, so the tests rely on the port reading them at each
  // call.
  InstallerPort port = system_installer_port();
};

TEST_F(UpdateDpkg, PackageControlFields) {
  auto props = port.package_properties(build_deb("qorva-hr", "1.0.10"));
  ASSERT_TRUE(props) << props.error();
  // On Linux the package name serves as the upgrade code.
  EXPECT_EQ(props->upgrade_code, "qorva-hr");
  EXPECT_EQ(props->product_version, "1.0.10");

  write(root / "not.deb", "!<arch>\nnothing here");
  auto bad = port.package_properties((root / "not.deb").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "open package (2)");
}

TEST_F(UpdateDpkg, InstalledProductFromTheDatabase) {
  // A held package is still installed and keeps its version. A half-installed one has no version
  // but still a location, so the two lookups treat the status differently.
  struct Case {
    const char* status;
    std::optional<std::string> version, location;
  } cases[] = {
      {"install ok installed", "1.0.9", (root / "inst" / "opt" / "qorva").string()},
      {"hold ok installed", "1.0.9", (root / "inst" / "opt" / "qorva").string()},
      {"install ok half-installed", std::nullopt, (root / "inst" / "opt" / "qorva").string()},
  };
  for (const Case& c : cases) {
    install_status(c.status);
    EXPECT_EQ(installed_version(port, "qorva-hr"), c.version) << c.status;
    EXPECT_EQ(product_install_location(port, "qorva-hr"), c.location) << c.status;
    // This name begins with the installed package's name, so a lookup by prefix would wrongly find
    // 1.0.9.
    EXPECT_EQ(installed_version(port, "qorva-hr-lite"), std::nullopt);
    EXPECT_EQ(product_install_location(port, "qorva-hr-lite"), std::nullopt);
  }
}

TEST_F(UpdateDpkg, LockHeldByAnotherProcessMeansBusy) {
  EXPECT_EQ(probe_system_installer(), InstallerProbe::Idle) << "no lock files at all";
  write(admin / "lock", "");
  write(admin / "lock-frontend", "");
  // The files now exist but nobody holds a lock on them: existence alone must not count as busy.
  EXPECT_EQ(probe_system_installer(), InstallerProbe::Idle);

  Pipe ready;
  ASSERT_TRUE(ready.ok());
  // A second process is needed because POSIX record locks never conflict with locks of the process
  // that holds them.
  pid_t pid = ::fork();
  if (pid == 0) {
    ready.close_read();
    int fd = ::open((admin / "lock-frontend").c_str(), O_RDWR);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    // The start and length stay zero from the initializer, and length zero locks to the end of the
    // file.
    lk.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lk) != 0) ::_exit(1);
    (void)!::write(ready.write_end(), "x", 1);
    ::pause();
    ::_exit(0);
  }
  // Also keeps a failed fork's -1 away from the kill below, where it would signal every process
  // this user may signal.
  ASSERT_GT(pid, 0);
  Child child(pid);
  // With the parent's write end closed, a child that exits without the lock leaves end of file on
  // the pipe.
  ready.close_write();
  ASSERT_TRUE(read_within(ready.read_end(), 10s, 1)) << "the child could not take the lock";
  EXPECT_EQ(probe_system_installer(), InstallerProbe::Busy);
  ::kill(pid, SIGKILL);
  // The kernel drops the lock when the process ends, and kill only sends the signal, so the last
  // probe has to wait for the exit.
  child.wait(10s);
  EXPECT_EQ(probe_system_installer(), InstallerProbe::Idle);
}

TEST_F(UpdateDpkg, StagedCopyIsPrivateAndNeverReplacesAFile) {
  std::optional<StagedPackage> staged;
  std::string back;
  std::string path = (root / staged_file_name(42, 1700)).string();
  ASSERT_TRUE(stage_package(path, "package bytes", staged, back));
  EXPECT_EQ(back, "package bytes");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::path(path).filename(), "qorva-update-42-1700.msi");

  std::optional<StagedPackage> second;
  auto again = stage_package(path, "other", second, back);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "stage " + path + ": File exists (os error 17)");
  // A StagedPackage deletes its file when destroyed, so one filled in by the failed attempt would
  // remove the first copy.
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(testing::slurp(path), "package bytes");

  staged.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UpdateDpkg, AppStartsForARememberedUser) {
  const std::uint32_t uid = ::getuid();
  auto unknown = start_app_as_session_user("/bin/true", 4000000);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no signed-in user in session 4000000 (No such process (os error 3))");

  // The session number here is the user id; remembering this test process under it makes the user
  // known to the start below.
  remember_session_of(static_cast<std::uint32_t>(::getpid()), uid);
  auto marker = root / "started";
  write(root / "app.sh", "#!/bin/sh\npwd > \"" + marker.string() + "\"\n");
  std::filesystem::permissions(root / "app.sh", std::filesystem::perms::owner_all);
  ASSERT_TRUE(start_app_as_session_user((root / "app.sh").string(), uid));
  // The start does not wait for the script, so poll for its output, at most 200 times 20 ms, or
  // about 4 seconds.
  for (int i = 0; i < 200 && testing::slurp(marker).empty(); ++i) ::usleep(20000);
  EXPECT_EQ(testing::slurp(marker), root.string() + "\n") << "started in the app's folder";

  auto missing = start_app_as_session_user((root / "none").string(), uid);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "start " + (root / "none").string() + " (No such file or directory (os error 2))");
}

}  // namespace
}  // namespace qv::helper
