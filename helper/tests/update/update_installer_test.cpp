// The installer's portable decisions: the installed version among related products, the first
// usable install location, the edition of an upgrade code, and the wait for an idle installer.
#include <gtest/gtest.h>

#include "update/update_installer.h"

namespace qv::helper {
namespace {

TEST(UpdateInstaller, HighestVersionAndFirstUsableLocation) {
  using V = std::vector<std::string>;
  struct Case {
    V versions;
    std::optional<std::string> highest;
  } versions[] = {
      {{}, std::nullopt},
      {{"1.2", "1.10", "1.9"}, "1.10"},
      {{"1.2", "1.2.0"}, "1.2"},
      {{"1.2-beta", "9.0"}, "1.2-beta"},  // a first value that is no version stays
      {{"1.0", "x", "2.0"}, "2.0"},
  };
  for (const Case& c : versions) EXPECT_EQ(highest_version(c.versions), c.highest);

  EXPECT_EQ(first_usable_location({}), std::nullopt);
  EXPECT_EQ(first_usable_location({"", " \t", " C:\\Q\\ "}), " C:\\Q\\ ");
  EXPECT_EQ(first_usable_location({"\xE2\x80\x83"}), std::nullopt);  // an em space is blank
}

TEST(UpdateInstaller, EditionOfAnUpgradeCode) {
  const std::string hr(release_editions()[0].upgrade_code);
  std::string upper = hr;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  ASSERT_TRUE(find_release_edition(upper));
  EXPECT_EQ(find_release_edition(upper)->name, "Qorva HR");
  EXPECT_EQ(find_release_edition(std::string(release_editions()[1].upgrade_code))->name, "Qorva HR Lite");
  EXPECT_FALSE(find_release_edition(hr.substr(1)));
  EXPECT_FALSE(find_release_edition(hr + " "));
  EXPECT_FALSE(find_release_edition(""));
}

TEST(UpdateInstaller, WaitsForTheInstallerEveryTwoSecondsAtMostTenMinutes) {
  using namespace std::chrono;
  struct Case {
    const char* what;
    int busy_probes;  // then the probe answers `after`
    InstallerProbe after;
    int probes, pauses;
  } cases[] = {
      {"idle at once", 0, InstallerProbe::Idle, 1, 0},
      {"no mutex to open", 0, InstallerProbe::Unknown, 1, 0},
      {"busy three times", 3, InstallerProbe::Idle, 4, 3},
      {"a failed probe ends the wait", 2, InstallerProbe::Unknown, 3, 2},
      {"busy for ever", 1000000, InstallerProbe::Busy, 300, 300},
  };
  for (const Case& c : cases) {
    steady_clock::time_point t{};
    int probes = 0, pauses = 0;
    wait_installer_idle(
        [&] { return probes++ < c.busy_probes ? InstallerProbe::Busy : c.after; }, [&] { return t; },
        [&](milliseconds d) {
          ++pauses;
          t += d;
        });
    EXPECT_EQ(probes, c.probes) << c.what;
    EXPECT_EQ(pauses, c.pauses) << c.what;
  }
}

}  // namespace
}  // namespace qv::helper
