// Staged packages: which directory entries count, their age against the recency limit, and the
// stager pid read from a name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "update/staged.h"

namespace {

using namespace qv::helper;

// Paths from and to UTF-8 text, whatever the OS's narrow encoding.
std::filesystem::path u8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }
// Uses u8string() because string() on Windows converts to the narrow code page, which would change
// the non-ASCII name in the listing test.
std::string text(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

constexpr std::int64_t kSec = 1000000000;
// A fixed clock makes every age exact: an entry of age 5 * kSec is stamped 1799999995 seconds, and
// the difference is again exactly five seconds.
constexpr std::int64_t kNow = 1800000000 * kSec;

// Folders in memory: entries by folder, owners that are not trusted, links and junctions, folders
// that cannot be read.
struct FakeDisk {
  // The vector keeps the order of the entries, which the expected lists rely on. A negative age
  // stands for a file stamped later than kNow.
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> folders;  // name, age in ns
  // Matched by file name alone, so a name listed here is untrusted in every folder; reparse_points
  // works the same way.
  std::set<std::string> untrusted;
  std::set<std::string> reparse_points;
  // The folders handed to the port, in this order. One that is named here but has no entry in
  // `folders` plays the folder that cannot be read.
  std::vector<std::string> order;

  // The callbacks hold `this`, so the disk must outlive the port. They see later changes to the
  // maps and sets, while `order` is copied when the port is made.
  StagedPort port() {
    StagedPort p;
    for (const auto& f : order) p.folders.emplace_back(f);
    p.list = [this](const std::filesystem::path& f) -> std::optional<std::vector<StagedDirEntry>> {
      auto it = folders.find(f.string());
      // An unreadable folder gives nullopt, which is different from an empty list for a folder
      // without entries.
      if (it == folders.end()) return std::nullopt;
      std::vector<StagedDirEntry> out;
      for (const auto& [name, age] : it->second)
        out.push_back({name, f / u8(name), kNow - age, reparse_points.count(name) > 0});
      return out;
    };
    p.trusted_owner = [this](const std::filesystem::path& path) { return !untrusted.count(text(path.filename())); };
    p.now_ns = [] { return kNow; };
    return p;
  }
};

std::vector<std::string> names(const std::vector<StagedPackageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(text(e.path.filename()));
  return out;
}

TEST(Staged, ListsOnlyStagedNamesOfTrustedOwners) {
  FakeDisk disk;
  // "missing" stands in the middle to show that an unreadable folder does not end the listing: the
  // entry from "systemtemp" must still be found.
  disk.order = {"tmp", "missing", "systemtemp"};
  disk.folders["tmp"] = {{"Qorva-Update-9-1.MSI", 5 * kSec},
                         {"qorva-update-9-1.log", 5 * kSec},
                         {"qorva-update-9-1.msi.tmp", 5 * kSec},
                         {"qorva-update-.msi", 5 * kSec},
                         {"qorva-update-5-1.msi", 5 * kSec},   // a folder by that name counts too
                         {"qorva-update-7-1.msi", -1},         // written in the future
                         {"qorva-update-8-1.msi", 3 * kSec},   // planted by a user
                         {"qorva-update-6-1.msi", 2 * kSec},   // a junction, whoever owns its target
                         {"my-qorva-update-1.msi", 1 * kSec},
                         {"qorva-update-\xEF\xBF\xBD-1.msi", 1 * kSec}};
  disk.folders["systemtemp"] = {{"qorva-update-9-1.msi", 9 * kSec}};
  disk.untrusted = {"qorva-update-8-1.msi"};
  disk.reparse_points = {"qorva-update-6-1.msi"};
  auto entries = list_staged_packages(disk.port());
  // Results come folder by folder, in the order of each listing. The same name in two folders
  // gives two entries, and a name with nothing between prefix and suffix is listed although no pid
  // can be read from it.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Qorva-Update-9-1.MSI", "qorva-update-.msi", "qorva-update-5-1.msi",
                                                      "qorva-update-\xEF\xBF\xBD-1.msi", "qorva-update-9-1.msi"}));
  EXPECT_EQ(entries.front().path, std::filesystem::path("tmp") / "Qorva-Update-9-1.MSI");
  EXPECT_EQ(entries.front().age, std::chrono::nanoseconds(5 * kSec));
  EXPECT_EQ(entries.back().path, std::filesystem::path("systemtemp") / "qorva-update-9-1.msi");
}

// The limit is 1800 seconds and is itself no longer recent. An age of 1799.9 s counts as 1799;
// rounding it up would make it 1800 and the package would no longer count.
TEST(Staged, RecencyCountsWholeSeconds) {
  struct Case {
    std::int64_t age_ns;
    bool recent;
  } cases[] = {
      {0, true},
      {1799 * kSec + 900000000, true},  // 1799.9 s
      {1800 * kSec, false},
      {7200 * kSec, false},
  };
  for (const auto& c : cases) {
    FakeDisk disk;
    disk.order = {"tmp"};
    disk.folders["tmp"] = {{"qorva-update-1-1.msi", c.age_ns}};
    EXPECT_EQ(update_in_progress(disk.port()), c.recent) << c.age_ns;
  }
}

TEST(Staged, InProgressOnlyWithARecentTrustedPackage) {
  FakeDisk disk;
  disk.order = {"tmp", "temp"};
  EXPECT_FALSE(update_in_progress(disk.port()));  // no folder readable
  disk.folders["tmp"] = {{"qorva-update-1.0.26.msi", 10 * kSec}, {"qorva-update-2-2.msi", 4000 * kSec}};
  disk.folders["temp"] = {{"qorva-update-3-3.msi", 5 * kSec}};
  disk.untrusted = {"qorva-update-1.0.26.msi", "qorva-update-3-3.msi"};
  // The two fresh packages are untrusted, and the trusted one is 4000 seconds old, so nothing is
  // left that counts.
  EXPECT_FALSE(update_in_progress(disk.port()));
  disk.untrusted = {"qorva-update-3-3.msi"};
  EXPECT_TRUE(update_in_progress(disk.port()));  // a version where the pid would stand still counts

  auto all = list_staged_packages(disk.port());
  auto recent = recent_packages(all);
  // Both packages of "tmp" are in `all`, since age does not matter for the listing, but only the
  // one of ten seconds is recent. The result points into `all`, which must therefore stay alive
  // and unchanged while it is used.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0], &all[0]);
}

// The pid is the text between the prefix and the next hyphen, or the end of the name. It must be a
// whole decimal number that fits 32 bits, with a leading plus allowed: 4294967295 is read,
// 4294967296 is not. In "qorva-update--5.msi" that text is empty, so there is no pid.
TEST(Staged, StagerPidFromTheName) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"qorva-update-4321-17.msi", 4321},
      {"QORVA-UPDATE-12-9.MSI", 12},
      {"qorva-update-+77-5.msi", 77},
      {"qorva-update-4294967295-1.msi", 4294967295u},
      {"qorva-update-88", 88},  // the suffix is not required
      {"qorva-update-1.0.26.msi", std::nullopt},
      {"qorva-update--5.msi", std::nullopt},
      {"qorva-update-.msi", std::nullopt},
      {"qorva-update-+-5.msi", std::nullopt},
      {"qorva-update--1-5.msi", std::nullopt},
      {"qorva-update-4294967296-1.msi", std::nullopt},
      {"qorva-update-99999999999999999999-1.msi", std::nullopt},
      {"qorva-update-\xEF\xBF\xBD-1.msi", std::nullopt},
      {"other-4321-17.msi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stager_pid_of_name(c.name), c.pid) << c.name;
  EXPECT_EQ(stager_pid(std::filesystem::path("tmp") / "qorva-update-4321-17.msi"), 4321u);
  // Appending an empty part leaves a path that ends in a separator and so has no file name to
  // read.
  EXPECT_EQ(stager_pid(std::filesystem::path("tmp") / ""), std::nullopt);
}

}  // namespace
