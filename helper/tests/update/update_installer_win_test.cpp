// Windows Installer on a package built by wixl: its properties through msi.dll, then a real
// installation by msiexec with the helper's arguments, after which the installed version and
// install location of the edition are read back, and the product is removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "qv/base64.h"
#include "qv/utf.h"
#include "support/core_fixture.h"
#include "support/fake_client.h"
#include "system/service_process.h"
#include "update/update_accept.h"
#include "update/update_installer.h"
#include "update/update_job.h"

namespace qv::helper {
namespace {

#ifdef QV_UPDATE_FIXTURES
// The build folder as the Windows side sees it (Wine maps / to Z:).
std::string windows_path(std::string unix_path) {
  // An absolute path is expected: /build/a.msi becomes Z:\build\a.msi.
  std::replace(unix_path.begin(), unix_path.end(), '/', '\\');
  return "Z:" + unix_path;
}

class UpdateMsi : public testing::FixtureFolder {};

TEST_F(UpdateMsi, PropertiesThenInstallationThroughMsiexec) {
  const std::string msi = windows_path(std::string(QV_UPDATE_FIXTURES) + "/qorva-hr-1.0.1.msi");
  const std::string code(release_editions()[0].upgrade_code);
  InstallerPort port = system_installer_port();

  auto props = port.package_properties(msi);
  ASSERT_TRUE(props) << props.error();
  EXPECT_EQ(props->upgrade_code, code);
  EXPECT_EQ(props->product_version, "1.0.1");

  std::ofstream(root / "plain.msi") << "not a database";
  auto bad = port.package_properties(from_wide((root / "plain.msi").wstring()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("open package (")) << bad.error();

  // A product left from an earlier run would make the later version checks meaningless.
  EXPECT_EQ(installed_version(port, code), std::nullopt) << "installed before the test";
  const std::string log = from_wide((root / "install.log").wstring());
  auto exit = run_system_installer(msi, log);
  ASSERT_TRUE(exit) << exit.error();
  // Not compared with 0, because 3010, a success that asks for a restart, counts as well.
  EXPECT_TRUE(installer_succeeded(*exit)) << *exit;
  EXPECT_EQ(installed_version(port, code), "1.0.1");
  auto location = product_install_location(port, code);
  ASSERT_TRUE(location);
  EXPECT_TRUE(location->find("Qorva HR") != std::string::npos) << *location;
  EXPECT_EQ(installed_version(port, std::string(release_editions()[1].upgrade_code)), std::nullopt);

  // The app in the install folder asks for 1.0.1 (restart only), then for 1.0.2, which is
  // staged, checked again with the staged copy open, and installed by the job.
  reset_service_state_for_tests();
  const std::string app = join_path(*location, kAppExeName);
  AcceptPort accept = system_accept_port();
  // The requester is made up, with an empty process handle and session 1, and has the same path as
  // the installed app below.
  accept.open_requesting_process = [&](ClientProcess& client) -> qv::Result<RequestingProcess> {
    return RequestingProcess{app, ProcessHandle(), 1, client.pid()};
  };
  accept.app_path = [&] { return std::optional<std::string>(app); };
  std::vector<InstallJob> jobs;
  // Keeps the job instead of running it, so the test can look at it first. The job carries the
  // install guard, so the installing flag stays set for as long as the job is in this list.
  accept.start_job = [&](InstallJob& j) {
    jobs.push_back(std::move(j));
    return true;
  };
  auto send = [&](const std::string& version) {
    // Keeps the Unix form for slurp; windows_path is used where the path goes to Windows
    // Installer.
    std::string file = std::string(QV_UPDATE_FIXTURES) + "/qorva-hr-" + version + ".msi";
    testing::PidClient client(77);
    return accept_update(testing::slurp(file), base64_encode(testing::slurp(file + ".minisig")), client, accept);
  };
  Response same = send("1.0.1");
  ASSERT_TRUE(same.ok) << same.error.value_or("");
  ASSERT_EQ(jobs.size(), 1u);
  // 1.0.1 is already installed, so the accepted request yields a job without a package, which
  // would just restart the app.
  EXPECT_FALSE(jobs[0].staged.has_value());
  // Destroying the job gives its guard back; otherwise the request for 1.0.2 would meet an
  // installation still in progress.
  jobs.clear();

  Response newer = send("1.0.2");
  ASSERT_TRUE(newer.ok) << newer.error.value_or("");
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].staged.has_value());
  // Copied now because the job is moved away and consumed before the path is checked again.
  const std::string staged = jobs[0].staged->file_path();
  EXPECT_TRUE(std::filesystem::exists(qv::to_wide(staged)));

  // The installer, the version lookup and the file deletion stay real. Replaced are the process
  // listing, the app start, the hand-over and the log, so no app or second helper is started.
  JobPort job_port = system_job_port();
  std::vector<std::string> lines;
  // With no other copies found, the requester's session is the only one left, hence "1 session(s)"
  // below.
  job_port.find_app_processes = [](std::string_view) { return std::vector<AppProcess>{}; };
  job_port.start_app_in_session = [&](const std::string&, std::vector<std::uint32_t> s) {
    lines.push_back("start in " + std::to_string(s.size()) + " session(s)");
  };
  job_port.start_hand_over = [&](const std::string&) -> qv::Status {
    lines.push_back("hand over");
    return {};
  };
  job_port.log = [&](std::string_view m) { lines.emplace_back(m); };
  InstallJob job = std::move(jobs[0]);
  jobs.clear();
  run_install_job(std::move(job), job_port);
  // The order matters: the app is started after the installer has ended, and the service is handed
  // over last.
  EXPECT_EQ(lines, (std::vector<std::string>{"install_update: 1.0.2: msiexec exit 0", "start in 1 session(s)",
                                             "hand over"}));
  EXPECT_FALSE(std::filesystem::exists(qv::to_wide(staged)));
  // The installer's log is deleted after a success; a failed installation would keep it.
  EXPECT_FALSE(std::filesystem::exists(qv::to_wide(installer_log_path(staged))));
  EXPECT_EQ(installed_version(port, code), "1.0.2");
  // run_install_job took the job by value, so its guard has been given back by now.
  EXPECT_FALSE(installing.load());

  // Both packages are tried, so that 1.0.1 is removed too if the upgrade did not happen.
  for (const char* v : {"1.0.2", "1.0.1"}) {
    std::string file = windows_path(std::string(QV_UPDATE_FIXTURES) + "/qorva-hr-" + v + ".msi");
    auto removed = run_program(msiexec_path(env_text("SystemRoot")), {"/x", file, "/quiet"});
    // Checks that msiexec could be run, not its exit code, since one of the two versions may not
    // be installed. The lookup after the loop shows whether the product is gone.
    ASSERT_TRUE(removed);
  }
  EXPECT_EQ(installed_version(port, code), std::nullopt);
}
#endif

}  // namespace
}  // namespace qv::helper
