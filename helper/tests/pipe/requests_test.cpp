// Request dispatch on fakes: the sender check, the protected list, termination and hosts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pipe/requests.h"
#include "system/process_lookup.h"

namespace {

using namespace qv::helper;

#ifdef _WIN32
const std::string kFolder = "C:\\Program Files\\Qorva HR";
const std::string kHelper = kFolder + "\\qorva-helper.exe";
const std::string kApp = kFolder + "\\qorva-desktop.exe";
const std::string kAppOtherCase = "c:\\PROGRAM FILES\\qorva hr\\QORVA-DESKTOP.EXE";
const std::string kAppElsewhere = "C:\\Users\\u\\Downloads\\qorva-desktop.exe";
const std::string kSystemName = "System";
#else
const std::string kFolder = "/opt/Qorva HR";
const std::string kHelper = kFolder + "/qorva-helper";
const std::string kApp = kFolder + "/qorva-desktop";
const std::string kAppOtherCase = "/OPT/qorva hr/QORVA-DESKTOP";
const std::string kAppElsewhere = "/home/u/Downloads/qorva-desktop";
const std::string kSystemName = "Xorg";
#endif

// A system of processes by pid, recording what the dispatch asked of it.
struct FakeSystem {
  std::map<std::uint32_t, std::string> exe_of = {{100, kApp}, {200, kAppElsewhere}};
  std::optional<std::string> own = kHelper;
  ImageLookup lookup{ImageLookup::Outcome::Named, "notepad.exe"};
  qv::Status terminate_result;
  qv::Status hosts_result;

  std::vector<std::uint64_t> looked_up, terminated;
  std::vector<std::vector<std::string>> hosts_written;

  RequestPort port() {
    RequestPort p;
    p.process_image_path = [this](std::uint32_t pid) -> std::optional<std::string> {
      auto it = exe_of.find(pid);
      if (it == exe_of.end()) return std::nullopt;
      return it->second;
    };
    p.own_image_path = [this] { return own; };
    p.image_name = [this](std::uint64_t pid) {
      looked_up.push_back(pid);
      return lookup;
    };
    p.terminate_tree = [this](std::uint64_t pid) {
      terminated.push_back(pid);
      return terminate_result;
    };
    p.rewrite_hosts = [this](const std::vector<std::string>& d) {
      hosts_written.push_back(d);
      return hosts_result;
    };
    return p;
  }
};

Request kill_req(std::uint64_t pid) { return {Request::Kill{pid}}; }
Request hosts_req(std::vector<std::string> d) { return {Request::WriteHosts{std::move(d)}}; }

TEST(ProtectedList, MatchesTrimmedLowerCasedNamesWithoutExe) {
  struct Case {
    std::string name;
    bool is_protected;
  } cases[] = {
      {"qorva-helper.exe", true},
      {"Qorva HR.exe", true},
      {"QorvaHR", true},
      {" \t qorva-helper.EXE \u3000", true},  // White_Space beyond ASCII is trimmed
      {"qorva-desktop.exe", false},           // the app itself may be terminated
      {"qorva-desktop", false},
      {"qorva-helper.exe.exe", false},        // one ending removed only
      {"qorva-helper2.exe", false},
      {"", false},
#ifdef _WIN32
      {"System", true},
      {"MsMpEng.exe", true},
      {"lsass.exe", true},
      {"lsass", true},
      {"lsass2.exe", false},
      {"cb.exe", true},
      {"cb", true},
      {"cbx.exe", false},
      {"SVCHOST.EXE", true},
      {"notepad.exe", false},
#else
      {"systemd", true},
      {"Xorg", true},
      {"Xvfb", true},
      {"Xwayland", true},
      {"sshd", true},
      {"dbus-daemon", true},
      {"gdm3", true},
      {"systemd-logind", true},
      {"Xorg2", false},
      {"bash", false},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_image(c.name), c.is_protected) << c.name;
  for (std::string_view entry : protected_process_names())
    EXPECT_TRUE(is_protected_image(entry)) << entry;
#ifdef _WIN32
  EXPECT_EQ(protected_process_names().size(), 42u);
#endif
}

TEST(Tasklist, ImageNameFromCsvOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> name;
  } cases[] = {
      {"\r\n\"System\",\"4\",\"Services\",\"0\",\"144 K\"\r\n", "System"},
      {"\"MsMpEng.exe\",\"3012\",\"Services\",\"0\",\"201,344 K\"\n", "MsMpEng.exe"},
      {"INFO: No tasks are running which match the specified criteria.\r\n", std::nullopt},
      {"", std::nullopt},
      {"no comma here\n\"a.exe\",\"1\"\n", "a.exe"},  // first line holding a comma
      {"x,y\n\"a.exe\",\"1\"\n", std::nullopt},       // that line has no quote
      {"\"\",\"1\"\n", std::nullopt},                 // empty name
      {"\"Qorva HR.exe,\"1\n", "Qorva HR.exe,"},      // comma inside the name's quotes
      {"prefix \"open ended, name", "open ended, name"},  // no second quote
      {"\" lsass.exe \",\"1\"", " lsass.exe "},       // not trimmed here
  };
  for (const auto& c : cases) EXPECT_EQ(image_name_from_tasklist(c.output), c.name) << c.output;
}

TEST(Dispatch, ServesOnlyTheAppBesideTheHelper) {
  struct Case {
    std::optional<std::string> sender_exe;  // none: the sender cannot be examined
    std::optional<std::string> own;
    std::optional<std::string> error;       // none: served
  } cases[] = {
      {kApp, kHelper, std::nullopt},
      {kAppOtherCase, kHelper, std::nullopt},  // ASCII case does not matter
      {kAppElsewhere, kHelper, "refused: the request did not come from the desktop app"},
      {kHelper, kHelper, "refused: the request did not come from the desktop app"},
      {kApp + "x", kHelper, "refused: the request did not come from the desktop app"},
      {std::nullopt, kHelper, "cannot identify the requesting process"},
      {kApp, std::nullopt, "refused: the request did not come from the desktop app"},
  };
  for (const auto& c : cases) {
    for (const Request& r : {kill_req(1234), hosts_req({"a.test"})}) {
      FakeSystem sys;
      sys.exe_of.clear();
      if (c.sender_exe) sys.exe_of[77] = *c.sender_exe;
      sys.own = c.own;
      Response got = handle_request(r, 77, sys.port());
      EXPECT_EQ(got.ok, !c.error) << c.sender_exe.value_or("(none)");
      EXPECT_EQ(got.error, c.error);
      if (c.error) {
        // A refused sender reaches neither the lookup, the termination nor the hosts file.
        EXPECT_TRUE(sys.looked_up.empty());
        EXPECT_TRUE(sys.terminated.empty());
        EXPECT_TRUE(sys.hosts_written.empty());
      }
    }
  }
}

TEST(Dispatch, KillChecksThePidAndTheProtectedListBeforeTerminating) {
  using O = ImageLookup::Outcome;
  struct Case {
    std::uint64_t pid;
    ImageLookup lookup;
    qv::Status terminate_result;
    std::optional<std::string> error;
    bool terminates;
  } cases[] = {
      {0, {O::Named, "notepad.exe"}, {}, "invalid pid", false},
      {4, {O::Named, kSystemName}, {},
       "refusing to terminate protected process '" + kSystemName + "'", false},
      {50, {O::Named, " Qorva-Helper.EXE"}, {},
       "refusing to terminate protected process ' Qorva-Helper.EXE'", false},
      {51, {O::Named, "qorva-desktop.exe"}, {}, std::nullopt, true},
      {52, {O::Named, "notepad.exe"}, qv::err("taskkill failed (exit Some(1))"),
       "taskkill failed (exit Some(1))", true},
      // No process by that id: the termination runs and reports it.
      {99999, {O::NoProcess, ""}, qv::err("taskkill failed (exit Some(128))"),
       "taskkill failed (exit Some(128))", true},
      // The lookup could not run: the protected list cannot be consulted, nothing is terminated.
      {53, {O::Unavailable, "program not found"}, {},
       "refusing to terminate process 53: its image name cannot be read (program not found)",
       false},
      {18446744073709551615ull, {O::NoProcess, ""}, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.lookup = c.lookup;
    sys.terminate_result = c.terminate_result;
    Response got = handle_request(kill_req(c.pid), 100, sys.port());
    EXPECT_EQ(got.ok, !c.error) << c.pid;
    EXPECT_EQ(got.error, c.error) << c.pid;
    EXPECT_EQ(sys.terminated, c.terminates ? std::vector<std::uint64_t>{c.pid}
                                           : std::vector<std::uint64_t>{})
        << c.pid;
    if (c.pid == 0) EXPECT_TRUE(sys.looked_up.empty());
    EXPECT_TRUE(sys.hosts_written.empty());
  }
}

TEST(Dispatch, WriteHostsPassesTheDomainsUnchanged) {
  FakeSystem sys;
  std::vector<std::string> domains = {" Example.TEST ", "", "example.test"};
  EXPECT_EQ(handle_request(hosts_req(domains), 100, sys.port()), Response::success());
  ASSERT_EQ(sys.hosts_written.size(), 1u);
  EXPECT_EQ(sys.hosts_written[0], domains);

  sys.hosts_result = qv::err("hosts write: Access is denied. (os error 5)");
  EXPECT_EQ(handle_request(hosts_req({}), 100, sys.port()),
            Response::failure("hosts write: Access is denied. (os error 5)"));
  EXPECT_TRUE(sys.terminated.empty());
}

TEST(Dispatch, PingAndInstallUpdateNeedNoSender) {
  FakeSystem sys;
  sys.exe_of.clear();
  EXPECT_EQ(handle_request({Request::Ping{}}, 1, sys.port()), Response::success());
  EXPECT_EQ(handle_request({Request::InstallUpdate{"p", "s"}}, 1, sys.port()),
            Response::failure("install_update is not supported here"));
}

}  // namespace
