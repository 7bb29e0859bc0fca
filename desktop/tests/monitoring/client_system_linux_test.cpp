// The client's system paths against the real qorva-helper: run by tools/suites/client-e2e as
// root in private namespaces, this program copied beside the helper as qorva-desktop. Each phase
// is chosen by QV_CLIENT_E2E; without it every case is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <thread>

#include "monitoring/helper_client.h"
#include "monitoring/hosts.h"
#include "qv/hosts_block.h"

namespace {

using namespace qv;
using namespace qv::desktop;

std::string phase() {
  const char* p = std::getenv("QV_CLIENT_E2E");
  return p ? p : "";
}

// The helper makes its socket again after each connection; a call in between finds no helper,
// as it should. The serving phase waits for the socket before each call.
void await_helper() {
  for (int i = 0; i < 400 && !std::filesystem::exists(helper::kSocketPath); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The socket file appears just before the helper listens on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string etc_hosts() {
  std::ifstream in("/etc/hosts", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string with_block(const std::string& kept, const std::vector<std::string>& domains) {
  std::string out = kept + std::string(kHostsBlockStart) + "\n";
  for (const auto& d : domains)
    out += "127.0.0.1 " + d + "\n127.0.0.1 www." + d + "\n::1 " + d + "\n::1 www." + d + "\n";
  return out + std::string(kHostsBlockEnd) + "\n";
}

TEST(ClientSystem, HelperServing) {
  if (phase() != "helper-up") GTEST_SKIP() << "run by tools/suites/client-e2e";
  await_helper();
  EXPECT_TRUE(privileged_helper_status());

  // The helper rewrites the hosts file; the reader sees the normalised list.
  await_helper();
  ASSERT_TRUE(write_hosts_block({"HTTPS://WWW.Zeta.test/x", "alpha.test", "alpha.test", "nodot"}));
  EXPECT_EQ(etc_hosts(), with_block("127.0.0.1 localhost\n", {"zeta.test", "alpha.test"}));
  EXPECT_EQ(read_hosts_block(), (std::vector<std::string>{"alpha.test", "zeta.test"}));

  // Terminating a process; the helper's own refusal comes back as it is.
  const char* victim = std::getenv("QV_CLIENT_E2E_VICTIM");
  ASSERT_TRUE(victim);
  await_helper();
  EXPECT_EQ(helper_kill(std::strtoull(victim, nullptr, 10)).kind, HelperOutcome::Kind::Done);
  await_helper();
  HelperOutcome zero = helper_kill(0);
  EXPECT_EQ(zero.kind, HelperOutcome::Kind::Refused);
  EXPECT_EQ(zero.message, "invalid pid");

  // A package the helper cannot accept is refused with its reason.
  await_helper();
  HelperOutcome update = helper_install_update("/nonexistent/qorva-update-9.9.9.deb", "c2ln");
  EXPECT_EQ(update.kind, HelperOutcome::Kind::Refused);
  EXPECT_EQ(update.message.rfind("read /nonexistent/qorva-update-9.9.9.deb: ", 0), 0u) << update.message;

  // Installing is not needed while the helper answers: nothing is started.
  await_helper();
  EXPECT_TRUE(install_privileged_helper());
}

TEST(ClientSystem, HelperGone) {
  if (phase() != "helper-down") GTEST_SKIP() << "run by tools/suites/client-e2e";
  EXPECT_FALSE(privileged_helper_status());
  EXPECT_EQ(helper_kill(1).kind, HelperOutcome::Kind::Unavailable);
  EXPECT_EQ(helper_install_update("/tmp/x.deb", "c2ln").kind, HelperOutcome::Kind::Unavailable);

  // The elevated fallback (pkexec is the suite's stand-in) rewrites the file the same way.
  ASSERT_TRUE(write_hosts_block({"beta.test"}));
  EXPECT_EQ(etc_hosts(), with_block("127.0.0.1 localhost\n", {"beta.test"}));
  EXPECT_EQ(read_hosts_block(), std::vector<std::string>{"beta.test"});

  // Installation runs the helper beside this program with `install`, through pkexec.
  Status s = install_privileged_helper();
  EXPECT_TRUE(s) << s.error();
}

}  // namespace
