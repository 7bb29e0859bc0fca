// The log folder's protection on Linux: made by root for root, links and other owners refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/core_fixture.h"
#include "system/helper_log.h"

namespace {

namespace fs = std::filesystem;
using qv::helper::append_log_line;
using qv::helper::testing::slurp;

class LinuxLogFolder : public qv::helper::testing::FixtureFolder {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    FixtureFolder::SetUp();
  }
};

TEST_F(LinuxLogFolder, NewFolderIsWritableByRootOnly) {
  ::umask(0);
  bool ok = append_log_line(root / "qorva", "x\n");
  ::umask(022);
  ASSERT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(::stat((root / "qorva").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LinuxLogFolder, RefusesLinksAndForeignOwners) {
  auto real = root / "real";
  fs::create_directories(real);
  std::ofstream(real / "target") << "keep\n";

  fs::create_directory_symlink(real, root / "linked");
  EXPECT_FALSE(append_log_line(root / "linked", "x\n"));  // the folder is a link

  auto foreign = root / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(append_log_line(foreign, "x\n"));  // owned by another account
  EXPECT_FALSE(fs::exists(foreign / "helper.log"));

  fs::create_symlink(real / "target", real / "helper.log");
  EXPECT_FALSE(append_log_line(real, "x\n"));  // the file is a link: not followed
  EXPECT_EQ(slurp(real / "target"), "keep\n");
}

// (Wine emulates append-only handles with a seek and a write, so this holds on Linux and Windows
// but not under Wine.)
TEST_F(LinuxLogFolder, ConcurrentLinesStayWhole) {
  auto dir = root / "qorva";
  const std::string a(200, 'a'), b(200, 'b');
  std::thread t1([&] { for (int i = 0; i < 200; ++i) append_log_line(dir, a + "\n"); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) append_log_line(dir, b + "\n"); });
  t1.join();
  t2.join();
  std::istringstream in(slurp(dir / "helper.log"));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) EXPECT_TRUE(line == a || line == b) << line;
  EXPECT_EQ(count, 400);
}

}  // namespace
