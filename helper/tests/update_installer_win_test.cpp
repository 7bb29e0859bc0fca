// Windows Installer on a package built by wixl: its properties through msi.dll, then a real
// installation by msiexec with the helper's arguments, after which the installed version and
// install location of the edition are read back, and the product is removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "qv/utf.h"
#include "service_process.h"
#include "support/core_fixture.h"
#include "update_installer.h"
#include "update_job.h"

namespace qv::helper {
namespace {

#ifdef QV_UPDATE_FIXTURES
// The build folder as the Windows side sees it (Wine maps / to Z:).
std::string windows_path(std::string unix_path) {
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

  EXPECT_EQ(installed_version(port, code), std::nullopt) << "installed before the test";
  const std::string log = from_wide((root / "install.log").wstring());
  auto exit = run_system_installer(msi, log);
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_TRUE(installer_succeeded(*exit)) << *exit;
  EXPECT_EQ(installed_version(port, code), "1.0.1");
  auto location = product_install_location(port, code);
  ASSERT_TRUE(location);
  EXPECT_TRUE(location->find("Qorva HR") != std::string::npos) << *location;
  EXPECT_EQ(installed_version(port, std::string(release_editions()[1].upgrade_code)), std::nullopt);

  auto removed = run_program(msiexec_path(env_text("SystemRoot")), {"/x", msi, "/quiet"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(installed_version(port, code), std::nullopt);
}
#endif

}  // namespace
}  // namespace qv::helper
