// The hosts rewrite: what reaches the file and the DNS flush through a fake system, and the real
// replacement of a hosts file in a fixture folder.
#include <gtest/gtest.h>

#include <fstream>

#include "qv/hosts_block.h"
#include "support/core_fixture.h"
#include "system/hosts_writer.h"

namespace {

using namespace qv::helper;
using qv::helper::testing::slurp;

// A hosts file held in memory. The port's callbacks capture this object by pointer, so it must
// stay in place and outlive every port it hands out. A non-empty error text makes the matching
// call fail.
struct FakeHosts {
  std::optional<std::string> content = std::string("127.0.0.1 localhost\n");
  std::string read_error, write_error;
  int writes = 0, flushes = 0;

  HostsPort port() {
    HostsPort p;
    p.path = "hosts";
    p.read = [this](const std::filesystem::path&) -> qv::Result<std::string> {
      if (!read_error.empty()) return qv::err(read_error);
      return content.value_or("");
    };
    p.write = [this](const std::filesystem::path&, const std::string& text) -> qv::Status {
      // Counted before the error check, so a refused write still shows as an attempt, while
      // content keeps its old text.
      ++writes;
      if (!write_error.empty()) return qv::err(write_error);
      content = text;
      return {};
    };
    p.flush_dns = [this] { ++flushes; };
    return p;
  }
};

const std::string S(qv::kHostsBlockStart), E(qv::kHostsBlockEnd);

TEST(HostsWriter, NormalisesWritesAndFlushes) {
  FakeHosts fake;
  ASSERT_TRUE(rewrite_hosts_block(fake.port(), {" HTTPS://www.A.test/x", "bad", "a.test"}).ok());
  EXPECT_EQ(*fake.content, "127.0.0.1 localhost\n" + S +
                               "\n127.0.0.1 a.test\n127.0.0.1 www.a.test\n::1 a.test\n::1 www.a.test\n" + E + "\n");
  // The same list again: written and flushed although nothing changed.
  std::string before = *fake.content;
  // The text read now holds a block, which must be replaced and not joined by a second one.
  ASSERT_TRUE(rewrite_hosts_block(fake.port(), {"a.test"}).ok());
  EXPECT_EQ(*fake.content, before);
  EXPECT_EQ(fake.writes, 2);
  EXPECT_EQ(fake.flushes, 2);
  // Every entry dropped: the block goes.
  ASSERT_TRUE(rewrite_hosts_block(fake.port(), {"localhost", ""}).ok());
  EXPECT_EQ(*fake.content, "127.0.0.1 localhost\n");
}

// A failed read has to end the rewrite before the write, or the machine's own lines would be
// replaced by a block built on nothing.
TEST(HostsWriter, FailuresLeaveTheFileAndSkipTheFlush) {
  FakeHosts unreadable;
  unreadable.read_error = "Permission denied (os error 13)";
  auto st = rewrite_hosts_block(unreadable.port(), {"a.test"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "hosts read: Permission denied (os error 13)");
  EXPECT_EQ(unreadable.writes, 0);
  EXPECT_EQ(unreadable.flushes, 0);

  FakeHosts full;
  full.write_error = "No space left on device (os error 28)";
  st = rewrite_hosts_block(full.port(), {"a.test"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "hosts write: No space left on device (os error 28)");
  EXPECT_EQ(full.flushes, 0);
}


class HostsFile : public qv::helper::testing::FixtureFolder {
 protected:
  // Directory order is unspecified, so comparing the result with a fixed list is reliable only for
  // a single entry.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(HostsFile, ReplacesTheFileAndLeavesNoTemporaryBehind) {
  auto hosts = root / "hosts";
  {
    std::ofstream f(hosts, std::ios::binary);
    // The byte order mark must survive at the very start, while each CRLF comes out as LF.
    f << "\xEF\xBB\xBF# machine\r\n127.0.0.1 localhost\r\n";
  }
  HostsPort port{hosts, read_hosts_file, replace_hosts_file, [] {}};
  ASSERT_TRUE(rewrite_hosts_block(port, {"a.test"}).ok());
  EXPECT_EQ(slurp(hosts), "\xEF\xBB\xBF# machine\n127.0.0.1 localhost\n" + S +
                              "\n127.0.0.1 a.test\n127.0.0.1 www.a.test\n::1 a.test\n::1 www.a.test\n" + E + "\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"hosts"});
}

TEST_F(HostsFile, MissingFileIsCreatedAndAMissingFolderFails) {
  auto hosts = root / "hosts";
  HostsPort port{hosts, read_hosts_file, replace_hosts_file, [] {}};
  // A missing file reads as empty text, not as an error, and an empty list is still written, as a
  // lone newline.
  ASSERT_TRUE(rewrite_hosts_block(port, {}).ok());
  EXPECT_EQ(slurp(hosts), "\n");

  HostsPort nowhere{root / "no-such-folder" / "hosts", read_hosts_file, replace_hosts_file, [] {}};
  auto st = rewrite_hosts_block(nowhere, {"a.test"});
  ASSERT_FALSE(st.ok());
  // rfind from position 0 is a prefix test. The prefix shows that the read passed even without the
  // folder and that the write failed.
  EXPECT_EQ(st.error().rfind("hosts write: ", 0), 0u) << st.error();
  EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}

}  // namespace
