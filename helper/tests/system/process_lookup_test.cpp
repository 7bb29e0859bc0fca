// Path comparison and path parts, and the mapping of native device paths to drive letters.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "system/process_lookup.h"

namespace {

using namespace qv::helper;

TEST(Paths, SamePathAndComponents) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"C:\\Apps\\X.exe", "c:\\apps\\x.EXE", true},
      {"C:\\Apps\\\xc3\x89.exe", "C:\\Apps\\\xc3\xa9.exe", false},  // non-ASCII case counts
      {"C:\\Apps\\x.exe", "C:/Apps/x.exe", false},
      {"C:\\Apps\\", "C:\\Apps", false},
      {"C:\\PROGRA~1\\x.exe", "C:\\Program Files\\x.exe", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " / " << c.b;

  struct Parts {
    std::string path;
    std::optional<std::string> name, folder;
  } parts[] = {
#ifdef _WIN32
      {"C:\\a\\b.exe", "b.exe", "C:\\a"},
      {"C:\\a/b.exe", "b.exe", "C:\\a"},
      {"C:\\a\\b\\", "b", "C:\\a"},
      {"C:\\b.exe", "b.exe", "C:\\"},
      {"C:\\", std::nullopt, std::nullopt},
      {"C:", std::nullopt, std::nullopt},
      {"C:\\a\\..", std::nullopt, std::nullopt},
#else
      {"/a/b", "b", "/a"},
      {"/a/b/", "b", "/a"},
      {"/b", "b", "/"},
      {"/", std::nullopt, std::nullopt},
      {"/a/..", std::nullopt, std::nullopt},
      {"C:\\a\\b.exe", "C:\\a\\b.exe", std::nullopt},  // a backslash is no separator here
#endif
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& p : parts) {
    EXPECT_EQ(file_name_of(p.path), p.name) << p.path;
    EXPECT_EQ(folder_of(p.path), p.folder) << p.path;
  }
#ifdef _WIN32
  EXPECT_EQ(join_path("C:\\", "x.exe"), "C:\\x.exe");
  EXPECT_EQ(join_path("C:\\a", "x.exe"), "C:\\a\\x.exe");
#else
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(join_path("/a", "x"), "/a/x");
#endif
}

TEST(Paths, DrivePathFromNativeDevicePath) {
  // The drive letters of a machine and the device each names.
  std::map<std::string, std::string> letters = {
      {"C:", "\\Device\\HarddiskVolume1"},
      {"D:", "\\Device\\HarddiskVolume10"},
      {"E:", "\\Device\\HarddiskVolume10"},  // a second letter for the same device
      {"F:", ""},
  };
  auto target = [&](const std::string& d) -> std::optional<std::string> {
    auto it = letters.find(d);
    if (it == letters.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string native;
    std::optional<std::string> drive;
  } cases[] = {
      {"\\Device\\HarddiskVolume1\\Apps\\x.exe", "C:\\Apps\\x.exe"},
      // C: is a prefix but not followed by a backslash; D: wins over E:.
      {"\\Device\\HarddiskVolume10\\Apps\\x.exe", "D:\\Apps\\x.exe"},
      {"\\DEVICE\\harddiskvolume1\\Apps\\X.exe", "C:\\Apps\\X.exe"},
      {"\\Device\\HarddiskVolume1", std::nullopt},  // the target with nothing after it
      {"\\Device\\HarddiskVolume7\\x.exe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_path_from_native(c.native, target), c.drive) << c.native;
}

}  // namespace
