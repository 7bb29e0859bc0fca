// The updater's install step on Linux: what it runs, where the package lies while it runs, how
// pkexec's and apt-get's exit codes read, and that nothing of the package is left afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "package_install.h"
#include "package_install_cases.h"
#include "qv/fs.h"

namespace {

using namespace qv;
using namespace qv::shell;
namespace fs = std::filesystem;

// Checks the Linux installer in two ways. The first fixture hands it a lambda in place of the
// process start and looks at the command, the package file and its folder while that lambda runs;
// the derived fixture lets it start a real process, a shell script named pkexec found through
// PATH. Both point TMPDIR at a fresh folder, so an empty folder after an install shows that the
// package was deleted. The environment is shared by the whole process, so each fixture puts back
// what it changed.
std::string slurp(const fs::path& p) { return read_file(p).value_or("(unreadable)"); }

// A TMPDIR of the test's own, so what the installer leaves behind can be seen.
class PackageInstallLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qv-pkg-test-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer it is given, so t holds the real path only after
    // this call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    tmp = t;
    const char* old = ::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (old) old_tmpdir = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means TMPDIR was not set at all, which is restored by unsetting it, not by
    // setting it to "".
    if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(tmp);
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp); }

  fs::path tmp;
  std::optional<std::string> old_tmpdir;
  const Release release{"1.0.27", "1.0.26", std::nullopt, std::nullopt, "http://127.0.0.1:3005/x.deb", "sig"};
  // The explicit length keeps the bytes from the NUL on: 8 for the first line, 13 for
  // "debian-binary" and 3 after it make 24.
  const std::string package = std::string("!<arch>\ndebian-binary\0\x01\x02", 24);
};

TEST_F(PackageInstallLinux, ExitCodesOfTheInstallerAndWhatItWasGiven) {
  const InstallCase cases[] = {
      {"installed", 0, nullptr},
      {"authentication dialog dismissed", 126, "authentication was cancelled or refused (pkexec exit code 126)"},
      {"not authorised", 127, "authentication was cancelled or refused (pkexec exit code 127)"},
      {"apt-get failed", 100, "could not be installed (apt-get exit code 100)"},
      {"pkexec missing", err("pkexec could not be started: No such file or directory (os error 2)"),
       "updater_install: pkexec could not be started: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv;
    std::string seen_bytes;
    // These stay 0 if a stat fails, so the mode checks below then fail too.
    unsigned dir_mode = 0, file_mode = 0;
    uid_t dir_owner = 0;
    // Everything about the file is captured inside the lambda, since the folder is gone once
    // install returns.
    auto install = system_package_installer({[&](const std::vector<std::string>& a) -> Result<int> {
      argv = a;
      fs::path file = a.back();
      struct stat st {};
      if (::stat(file.parent_path().c_str(), &st) == 0) {
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 means
        // that none of those is set either.
        dir_mode = st.st_mode & 07777;
        dir_owner = st.st_uid;
      }
      if (::stat(file.c_str(), &st) == 0) file_mode = st.st_mode & 07777;
      seen_bytes = slurp(file);
      return c.ran;
    }});
    Status done = install(release, package);
    expect_install_outcome(done, c);
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], "pkexec");
    EXPECT_EQ(argv[1], "/usr/bin/apt-get");
    EXPECT_EQ(argv[2], "install");
    EXPECT_EQ(argv[3], "-y");
    EXPECT_EQ(fs::path(argv[4]).extension(), ".deb");
    // Two levels up from the file is TMPDIR itself: the package lies in a folder directly below
    // it.
    EXPECT_EQ(fs::path(argv[4]).parent_path().parent_path(), tmp);
    EXPECT_EQ(seen_bytes, package);
    EXPECT_EQ(dir_mode, 0700u);
    EXPECT_EQ(dir_owner, ::geteuid());
    EXPECT_EQ(file_mode, 0600u);
    EXPECT_TRUE(tmp_is_empty()) << "the package and its folder are deleted";
  }
}

TEST_F(PackageInstallLinux, EachInstallGetsAFolderOfItsOwn) {
  std::vector<std::string> files;
  auto install = system_package_installer({[&](const std::vector<std::string>& a) -> Result<int> {
    files.push_back(a.back());
    return 0;
  }});
  ASSERT_TRUE(install(release, package));
  ASSERT_TRUE(install(release, package));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(fs::path(files[0]).parent_path(), fs::path(files[1]).parent_path());
}

// The system's own process start, with a stand-in pkexec first on PATH.
class PackageInstallLinuxSpawn : public PackageInstallLinux {
 protected:
  void SetUp() override {
    PackageInstallLinux::SetUp();
    // A sibling of tmp, not a child, or tmp_is_empty() could not hold.
    bin = tmp.parent_path() / (tmp.filename().string() + "-bin");
    fs::create_directories(bin);
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(bin);
    PackageInstallLinux::TearDown();
  }
  void stand_in(const std::string& body) {
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n" << body << "\n";
    // The script needs its execute bit to be started as a program.
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
  }
  fs::path bin;
  std::string old_path;
};

TEST_F(PackageInstallLinuxSpawn, RunsPkexecFromPathAndReadsHowItEnded) {
  const fs::path record = bin / "record";
  struct Case {
    const char* name;
    std::string script;
    const char* error_part;
  };
  // In the scripts "$@" is what follows the program's name, so "$4" is the package's path, after
  // apt-get, install and -y. The last script kills its own shell, which gives a signal instead of
  // an exit code.
  const Case cases[] = {
      {"approved and installed", "printf '%s\\n' \"$@\" >'" + record.string() + "'; cat \"$4\" >>'" + record.string() + "'",
       nullptr},
      {"dialog dismissed", "exit 126", "authentication was cancelled or refused (pkexec exit code 126)"},
      {"apt-get failed", "exit 100", "apt-get exit code 100"},
      {"killed", "kill -9 $$", "pkexec was ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in(c.script);
    Status done = system_package_installer()(release, package);
    if (c.error_part) {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
    } else {
      ASSERT_TRUE(done) << done.error();
      std::string rec = slurp(record);
      EXPECT_EQ(rec.rfind("/usr/bin/apt-get\ninstall\n-y\n" + tmp.string() + "/qorva-update-", 0), 0u) << rec;
      // printf ends the path with a newline and cat appends the file, so this match shows the
      // package was readable while the command ran.
      EXPECT_NE(rec.find(".deb\n" + package), std::string::npos) << rec;
    }
    EXPECT_TRUE(tmp_is_empty());
  }
  // With the script removed and PATH cut down to this folder, a pkexec installed on the machine
  // cannot be found either.
  fs::remove(bin / "pkexec");
  ::setenv("PATH", bin.c_str(), 1);
  Status missing = system_package_installer()(release, package);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("pkexec could not be started"), std::string::npos) << missing.error();
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
