// Staged packages on a real folder (the system's listing pointed at a folder of the test): ages
// from the files' modification times, and only root's files count.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "update/staged.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::helper;

class StagedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    dir = fs::temp_directory_path() / "qv-staged-linux";
    fs::remove_all(dir);
    fs::create_directories(dir);
    port = system_staged_port();
    port.folders = {dir};
  }
  void TearDown() override { fs::remove_all(dir); }
  void file(const std::string& name, long age_s, uid_t owner = 0) {
    auto p = dir / name;
    std::ofstream(p) << "x";
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_s;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    if (owner != 0) ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  }
  fs::path dir;
  StagedPort port;
};

TEST_F(StagedFolder, FindsRecentRootPackagesOnly) {
  EXPECT_TRUE(list_staged_packages(port).empty());
  EXPECT_FALSE(update_in_progress(port));

  file("qorva-update-77-1.msi", 4000);
  file("qorva-update-78-1.log", 10);
  file("qorva-update-79-1.msi", 10, 65534);  // planted by another account
  file("qorva-update-80-1.msi", -600);       // in the future
  EXPECT_FALSE(update_in_progress(port));
  auto entries = list_staged_packages(port);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, dir / "qorva-update-77-1.msi");
  EXPECT_GE(entries[0].age, std::chrono::seconds(4000));
  EXPECT_LT(entries[0].age, std::chrono::seconds(4100));

  file("QORVA-UPDATE-81-1.MSI", 30);
  EXPECT_TRUE(update_in_progress(port));
}

}  // namespace
