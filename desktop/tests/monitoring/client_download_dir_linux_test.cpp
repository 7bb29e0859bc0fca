// The user's own folder for a downloaded update package: under XDG_RUNTIME_DIR, else the cache
// folder, always mode 0700 and never a link or a shared folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "monitoring/helper_client.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::desktop;

// Gives each test a scratch tree with a runtime, a cache and a home folder, and saves the three
// environment variables that the tests overwrite. The environment belongs to the whole process, so
// a value left changed would reach later tests.
class DownloadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qv-download-dir-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "runtime");
    fs::create_directories(root / "cache");
    fs::create_directories(root / "home");
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer from getenv. An
      // empty optional records a variable that was unset, which differs from one set to "".
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    }
    fs::remove_all(root);
  }
  // Uses lstat, so a link would show its own mode and not its target's. A failed call gives 0,
  // which can't pass for 0700.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  fs::path root;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(DownloadDir, PrivateFolderUnderTheRuntimeOrCacheFolder) {
  struct Case {
    const char* what;
    bool runtime, cache;
    const char* plant;  // what is already at the runtime folder's place: "", "open", "link"
    fs::path want;
  } cases[] = {
      {"runtime folder", true, true, "", "runtime/qorva-desktop"},
      {"an open folder is closed", true, true, "open", "runtime/qorva-desktop"},
      {"a link is not followed: the cache folder instead", true, true, "link", "cache/qorva-desktop"},
      {"no runtime folder", false, true, "", "cache/qorva-desktop"},
      {"only a home", false, false, "", "home/.cache/qorva-desktop"},
  };
  for (const Case& c : cases) {
    // Each case starts without leftovers from the one before. remove_all on a link takes away the
    // link alone, and removing home/.cache whole makes the last case start without that parent
    // folder.
    for (const char* sub : {"runtime/qorva-desktop", "cache/qorva-desktop", "home/.cache", "elsewhere"})
      fs::remove_all(root / sub);
    if (c.runtime) ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    if (c.cache) ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", (root / "home").c_str(), 1);
    if (std::string_view(c.plant) == "open") {
      // The umask can narrow the mode of a new folder, so chmod sets 0777 explicitly.
      fs::create_directory(root / "runtime/qorva-desktop");
      ::chmod((root / "runtime/qorva-desktop").c_str(), 0777);
    } else if (std::string_view(c.plant) == "link") {
      fs::create_directory(root / "elsewhere");
      ::chmod((root / "elsewhere").c_str(), 0777);
      fs::create_directory_symlink(root / "elsewhere", root / "runtime/qorva-desktop");
    }
    auto dir = user_private_dir();
    ASSERT_TRUE(dir.ok()) << c.what << ": " << dir.error();
    EXPECT_EQ(*dir, root / c.want) << c.what;
    EXPECT_EQ(mode_of(*dir), 0700u) << c.what;
    // The link's target must still be 0777: a chmod that went through the link would have made it
    // 0700.
    if (std::string_view(c.plant) == "link") EXPECT_EQ(mode_of(root / "elsewhere"), 0777u);
  }
}

}  // namespace
