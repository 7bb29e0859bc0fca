// The resumption at service start on a fake system: which staged packages are finished, in what
// order their apps are handled, what is deleted, and which sessions get the app again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "qv/unicode.h"
#include "update/update_resume.h"

namespace qv::helper {
namespace {

using std::chrono::seconds;

// Release editions' codes; the fake installer tells codes apart by their exact text, the edition
// lookup ignores the case of their letters.
const std::string kHr(release_editions()[0].upgrade_code);
const std::string kLite(release_editions()[1].upgrade_code);
const std::string kHrLower = ascii_lower(kHr);
const std::string kLiteLower = ascii_lower(kLite);

#ifdef _WIN32
// The fakes and the expected app paths are compared as exact text, so the tests join folder and
// file name with the platform's own separator.
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

StagedPackageEntry entry(const std::string& name, std::int64_t age_s) {
  return {std::filesystem::path("tmp") / name, seconds(age_s)};
}

TEST(UpdateResume, OrphanedPackagesAreThoseOfEndedHelpers) {
  // 4294967296 is 2^32, one more than a std::uint32_t can hold, so that name carries no usable pid
  // and is left alone like the one with an empty pid.
  std::vector<StagedPackageEntry> listed = {
      entry("qorva-update-10-1.msi", 5),       // its helper still runs
      entry("QORVA-UPDATE-11-1.MSI", 5),       // ended
      entry("qorva-update-1.0.26.msi", 5),     // no pid: left alone
      entry("qorva-update--5.msi", 5),         // empty pid
      entry("qorva-update-4294967296-1.msi", 5),
      entry("qorva-update-12-1.msi", 4000),    // ended, old
  };
  // Only pid 10 counts as running, so the packages of 11 and 12 remain, in listing order and with
  // their own spelling. Age plays no part at this stage: 5 s and 4000 s are both kept.
  auto kept = orphaned_packages(listed, [](std::uint32_t pid) { return pid == 10; });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path.filename(), "QORVA-UPDATE-11-1.MSI");
  EXPECT_EQ(kept[1].path.filename(), "qorva-update-12-1.msi");
}

TEST(UpdateResume, AppPathsSortedByLoweredTextAndEachOnce) {
  // Of paths equal after lowering, the first in the input survives: b, A, a, B gives A, b.
  // Comparing raw bytes would put Z (0x5A) before a (0x61); the lowered text puts a first.
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{}, {}},
      {{"b"}, {"b"}},
      {{"b", "A", "a", "B"}, {"A", "b"}},
      {{"ab", "a"}, {"a", "ab"}},
      {{"\xC3\x84", "\xC3\xA4"}, {"\xC3\x84", "\xC3\xA4"}},  // non-ASCII case is not folded
      {{"Z", "a"}, {"a", "Z"}},
  };
  for (auto& c : cases) {
    sort_and_dedup_app_paths(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

// A fake ResumePort over plain fields: a test fills listed, products, locations, existing, console
// and copies, calls resume_interrupted_update(port), then reads events, log and started. The
// callbacks capture this and look the fields up at call time, so values set after SetUp count.
class UpdateResumePass : public ::testing::Test {
 protected:
  void SetUp() override {
    port.list_staged_packages = [this] { return listed; };
    port.is_live_helper = [](std::uint32_t pid) { return pid == 10; };
    port.wait_installer_idle = [this] { events.push_back("wait"); };
    port.installer.package_properties = [this](const std::string& path) -> qv::Result<PackageProperties> {
      auto it = products.find(std::filesystem::path(path).filename().string());
      if (it == products.end()) return err("open package (1620)");
      return PackageProperties{it->second, "1.0"};
    };
    port.installer.installed_versions = [](const std::string&) { return std::vector<std::string>{"1.0"}; };
    port.installer.install_locations = [this](const std::string& code) { return locations[code]; };
    port.delete_file = [this](const std::string& p) {
      events.push_back("delete " + std::filesystem::path(p).filename().string());
    };
    port.exists = [this](const std::string& p) { return existing.count(p) > 0; };
    port.console_session = [this] { return console; };
    port.find_app_processes = [this](std::string_view app) {
      std::vector<AppProcess> out;
      for (const auto& [session, stale] : copies[std::string(app)]) {
        AppProcess p;
        p.session_id = session;
        p.stale = stale;
        out.push_back(std::move(p));
      }
      return out;
    };
    port.close_copy = [this](const AppProcess& p) {
      events.push_back("close " + std::to_string(p.session_id));
      // A closed copy is gone from the next listing.
      for (auto& [app, list] : copies)
        std::erase_if(list, [&](const auto& c) { return c.first == p.session_id && c.second; });
    };
    port.start_app_in_session = [this](const std::string& app, std::vector<std::uint32_t> s) {
      started.emplace_back(app, s);
    };
    port.log = [this](std::string_view m) { log.emplace_back(m); };
  }

  ResumePort port;
  std::vector<StagedPackageEntry> listed;
  std::map<std::string, std::string> products;  // staged file name -> code
  std::map<std::string, std::vector<std::string>> locations;
  std::set<std::string> existing;
  std::optional<std::uint32_t> console;
  // App path -> its running copies, each as session id and whether the copy is stale.
  std::map<std::string, std::vector<std::pair<std::uint32_t, bool>>> copies;
  std::vector<std::string> events, log;
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> started;
};

// No "wait" is expected either: with nothing to finish, the installer is not waited for.
TEST_F(UpdateResumePass, NothingOrphanedDoesNothing) {
  listed = {entry("qorva-update-10-1.msi", 5), entry("qorva-update-1.0.26.msi", 5)};
  resume_interrupted_update(port);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateResumePass, OldPackagesAreOnlyDeleted) {
  // 1800 s is already too old, while the 1799 s of the next test is not; together they pin the
  // limit.
  listed = {entry("qorva-update-11-1.msi", 1800), entry("qorva-update-12-1.msi", 5000)};
  products = {{"qorva-update-11-1.msi", kHr}};
  // The app of package 11 is installed and on disk, so the age of the package alone keeps it from
  // being started. The expected events hold no "wait" either.
  locations[kHr] = {"dir"};
  existing = {"dir" + kSep + std::string(kAppExeName)};
  resume_interrupted_update(port);
  EXPECT_EQ(events, (std::vector<std::string>{"delete qorva-update-11-1.msi", "delete qorva-update-12-1.msi"}));
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateResumePass, RecentPackagesRestartEachAppOnceForItsUsers) {
  listed = {entry("qorva-update-11-1.msi", 1799), entry("qorva-update-12-1.msi", 3),
            entry("qorva-update-13-1.msi", 3), entry("qorva-update-14-1.msi", 3),
            entry("qorva-update-15-1.msi", 3)};
  products = {{"qorva-update-11-1.msi", kHr}, {"qorva-update-12-1.msi", kLite},
              {"qorva-update-14-1.msi", kHrLower}, {"qorva-update-15-1.msi", kLiteLower}};
  // 13 cannot be read; 14's app is no longer on disk; 15's product has only a blank location.
  locations = {{kHr, {"Apps" + kSep}}, {kLite, {"APPS"}}, {kHrLower, {"old"}}, {kLiteLower, {" "}}};
  // The first edition's location ends in a separator, the second's does not and differs in case;
  // both lead to this one app, which must be started once.
  const std::string app = "Apps" + kSep + std::string(kAppExeName);
  existing = {app};
  console = 1;
  // Session 2 has a stale copy and session 5 a live one; the console session 1 has none.
  copies[app] = {{2, true}, {5, false}};
  resume_interrupted_update(port);

  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0], "wait");
  // Every package is deleted, also 13, which could not be read, and 14 and 15, which lead to no
  // app.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.begin() + 6),
            (std::vector<std::string>{"delete qorva-update-11-1.msi", "delete qorva-update-12-1.msi",
                                      "delete qorva-update-13-1.msi", "delete qorva-update-14-1.msi",
                                      "delete qorva-update-15-1.msi"}));
  EXPECT_EQ(events.back(), "close 2");
  EXPECT_EQ(log, (std::vector<std::string>{"service: finishing an interrupted update of " + app,
                                           "install_update: closed a copy of the app in session 2"}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, app);
  // 2 gets the app back because its copy was closed, 1 because the console has no copy; 5 is left
  // out since its live copy goes on.
  EXPECT_EQ(started[0].second, (std::vector<std::uint32_t>{2, 1}));
}

TEST_F(UpdateResumePass, ConsoleSessionOnlyWhenNoCopyRunsThere) {
  listed = {entry("qorva-update-11-1.msi", 3)};
  products = {{"qorva-update-11-1.msi", kHr}};
  locations = {{kHr, {"d"}}};
  const std::string app = "d" + kSep + std::string(kAppExeName);
  existing = {app};
  // Sessions of closed copies come first, then the console if no copy is left there. With a stale
  // copy in session 1, the fake drops it on closing, so 1 is listed twice.
  struct Case {
    std::optional<std::uint32_t> console;
    std::vector<std::pair<std::uint32_t, bool>> copies;
    std::vector<std::uint32_t> sessions;
  } cases[] = {
      {1, {{1, false}}, {}},      // a live copy at the console keeps running, no second one
      {1, {{1, true}}, {1, 1}},   // a stale copy at the console: closed, and the console added
      {std::nullopt, {{4, true}}, {4}},
      {std::nullopt, {}, {}},
  };
  // The fixture is reused: the fake deletion leaves the entry in listed, so each case finds the
  // package again, while started is cleared and the app's copies are overwritten.
  for (const Case& c : cases) {
    console = c.console;
    copies[app] = c.copies;
    started.clear();
    resume_interrupted_update(port);
    // The start is called once even when the session list is empty.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second, c.sessions);
  }
}

TEST_F(UpdateResumePass, OnlyReleaseEditionsAreFinished) {
  // A package of another product, installed with its own app in a folder: deleted, and its app
  // neither closed nor started.
  listed = {entry("qorva-update-11-1.msi", 3), entry("qorva-update-12-1.msi", 3)};
  // The second code is a release edition's without its first character, so a lookup that accepted
  // part of a code would be caught here.
  products = {{"qorva-update-11-1.msi", "{00000000-0000-0000-0000-000000000000}"},
              {"qorva-update-12-1.msi", kHr.substr(1)}};
  locations = {{"{00000000-0000-0000-0000-000000000000}", {"other"}}, {kHr.substr(1), {"short"}}};
  for (const char* folder : {"other", "short"}) {
    const std::string app = folder + kSep + std::string(kAppExeName);
    existing.insert(app);
    copies[app] = {{2, true}};
  }
  resume_interrupted_update(port);
  EXPECT_EQ(std::count(events.begin(), events.end(), "close 2"), 0);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("delete "); }),
            2);
}

}  // namespace
}  // namespace qv::helper
