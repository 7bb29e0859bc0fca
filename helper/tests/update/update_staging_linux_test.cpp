// The private staging folder and the installer's log on Linux: nothing another account planted is
// used or followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/core_fixture.h"
#include "update/update_installer.h"
#include "update/update_staging.h"

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

class PrivateFolder : public testing::FixtureFolder {};

// lstat reports on a link itself, not its target. The mask keeps the permission bits with setuid,
// setgid and sticky; a path that cannot be read gives 0, which matches no mode expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(PrivateFolder, MadeOrMendedToMode0700AndNeverALink) {
  // Missing with the folders above it.
  fs::path made = root / "var" / "lib" / "qorva" / "staging";
  ASSERT_TRUE(prepare_private_folder(made.string()).ok());
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(mode_of(made), 0700u);

  // Open to everyone: closed again.
  fs::path open = root / "open";
  // The mode is set by a separate chmod because the umask would trim what create_directory asks
  // for.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(prepare_private_folder(open.string()).ok());
  EXPECT_EQ(mode_of(open), 0700u);

  // A link to another folder, and a plain file: refused, left as they are.
  fs::path elsewhere = root / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0777);
  fs::create_directory_symlink(elsewhere, root / "link");
  EXPECT_FALSE(prepare_private_folder((root / "link").string()).ok());
  // Had the link been followed, the folder behind it would now be 0700, so the unchanged 0777
  // shows it was not.
  EXPECT_EQ(mode_of(elsewhere), 0777u);
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(prepare_private_folder((root / "file").string()).ok());
}

TEST_F(PrivateFolder, TheInstallersLogIsANewFileOnly) {
  const std::string log = (root / "qorva-update-1-2.log").string();
  fs::path target = root / "target";
  std::ofstream(target) << "kept";
  struct Case {
    const char* what;
    bool plant_link, plant_file;
    bool runs;
  } cases[] = {{"nothing there", false, false, true},
               {"a planted link", true, false, false},
               {"an old file", false, true, false}};
  for (const Case& c : cases) {
    // Clears the previous case's log; on a link this removes the link and not the target, and a
    // missing file is no error.
    fs::remove(log);
    if (c.plant_link) fs::create_symlink(target, log);
    if (c.plant_file) std::ofstream(log) << "old";
    auto rc = run_with_output("/bin/echo", {"installer output"}, nullptr, &log);
    // With something already at the name the whole run fails, rather than going on without a log.
    EXPECT_EQ(rc.ok(), c.runs) << c.what;
    EXPECT_EQ(testing::slurp(target), "kept") << c.what;
    if (c.runs) {
      EXPECT_EQ(*rc, 0);
      EXPECT_EQ(testing::slurp(log), "installer output\n");
      EXPECT_EQ(mode_of(log), 0600u);
    }
    if (c.plant_file) EXPECT_EQ(testing::slurp(log), "old");
  }
}

}  // namespace
}  // namespace qv::helper
