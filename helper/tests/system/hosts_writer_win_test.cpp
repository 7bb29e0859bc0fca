// Replacing the hosts file on Windows while another program holds it open.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "support/core_fixture.h"
#include "system/hosts_writer.h"

namespace {

using namespace qv::helper;
using qv::helper::testing::slurp;
using WinHostsFile = qv::helper::testing::FixtureFolder;

TEST_F(WinHostsFile, HeldOpenWithoutDeleteSharingIsRewrittenInPlace) {
  auto hosts = root / L"hosts";
  std::ofstream(hosts, std::ios::binary) << "127.0.0.1 localhost\n# a long comment line that the new text is shorter than\n";
  HANDLE holder = CreateFileW(hosts.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto st = replace_hosts_file(hosts, "new\n");
  CloseHandle(holder);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(slurp(hosts), "new\n");
  // No temporary of ours is left (Wine's ReplaceFileW leaves one of its own, named like "rffb2b.tmp").
  for (auto& e : std::filesystem::directory_iterator(root))
    EXPECT_NE(e.path().filename().wstring().rfind(L"hosts.", 0), 0u) << e.path().filename().string();
}

}  // namespace
