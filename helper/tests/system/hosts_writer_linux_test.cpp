// Replacing /etc/hosts-like files on Linux: the old file survives a failed write whole, and the
// new one keeps its mode, owner and place behind a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/core_fixture.h"
#include "system/hosts_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::helper;
using qv::helper::testing::slurp;


class LinuxHostsFile : public qv::helper::testing::FixtureFolder {
 protected:
  void SetUp() override {
    FixtureFolder::SetUp();
    dir = root;
    hosts = dir / "hosts";
    std::ofstream(hosts, std::ios::binary) << original;
  }
  fs::path dir, hosts;
  const std::string original = "127.0.0.1 localhost\n::1 localhost\n# a comment that must not be lost\n";
};

TEST_F(LinuxHostsFile, AFailedWriteNeverShortensTheFile) {
  // Writes past 256 bytes fail (EFBIG) for this process, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small{256, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("site" + std::to_string(i) + ".test");
  auto st = rewrite_hosts_block(HostsPort{hosts, read_hosts_file, replace_hosts_file, [] {}}, many);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "hosts write: File too large (os error 27)");
  EXPECT_EQ(slurp(hosts), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LinuxHostsFile, KeepsModeOwnerAndLinkTarget) {
  ::chmod(hosts.c_str(), 0640);
  if (::geteuid() == 0) ASSERT_EQ(::chown(hosts.c_str(), 65534, 65534), 0);
  fs::create_symlink(hosts, dir / "link");
  ASSERT_TRUE(replace_hosts_file(dir / "link", "new\n").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(hosts), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
