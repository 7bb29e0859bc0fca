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
// The two branches define the same names with each platform's path syntax, so the tests below run
// unchanged on both. kAppOtherCase is kApp with only the letter case altered, while kAppElsewhere
// keeps the app's file name in another folder.
const std::string kFolder = "C:\\Program Files\\Qorva HR";
const std::string kHelper = kFolder + "\\qorva-helper.exe";
const std::string kApp = kFolder + "\\qorva-desktop.exe";
const std::string kAppOtherCase = "c:\\PROGRAM FILES\\qorva hr\\QORVA-DESKTOP.EXE";
const std::string kAppElsewhere = "C:\\Users\\u\\Downloads\\qorva-desktop.exe";
// A name the protected list holds on this platform; the kill test uses it as the image name of pid
// 4.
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
  // A pid with no entry makes image_path() return nullopt, which is how a test plays a sender that
  // cannot be examined.
  std::map<std::uint32_t, std::string> exe_of = {{100, kApp}, {200, kAppElsewhere}};
  std::optional<std::string> own = kHelper;
  // The session of each process by pid; the requesters 100 and 77 are in session 1.
  std::map<std::uint64_t, std::uint64_t> session_of = {{100, 1}, {77, 1}};
  // Equal to the session of requesters 100 and 77, so a kill passes the session check unless a
  // test changes one side.
  std::optional<std::uint64_t> target_session = 1;
  bool target_exists = true;
  ImageLookup lookup{ImageLookup::Outcome::Named, "notepad.exe"};
  qv::Status terminate_result;
  // Fails by default, unlike terminate_result, so a reply tells which of the two termination paths
  // was taken.
  qv::Status missing_result = qv::err("no such process");
  qv::Status hosts_result;

  // looked_up is filled by image_name() and opened by the port's open_target. Both
  // terminate_tree() and terminate_missing add to terminated, so an empty list proves that neither
  // ran.
  std::vector<std::uint64_t> looked_up, terminated, opened;
  std::vector<std::vector<std::string>> hosts_written;
  int open_targets = 0;  // targets held right now
  // Starts true and is only ever cleared, so it also stays true when nothing is terminated.
  bool held_while_terminating = true;

  // Keeps a reference to the fake and counts itself in and out of open_targets, so a Target must
  // not outlive its FakeSystem.
  struct Target : KillTarget {
    FakeSystem& sys;
    std::uint64_t pid;
    Target(FakeSystem& s, std::uint64_t p) : sys(s), pid(p) { ++sys.open_targets; }
    // The dispatch owns the target through unique_ptr<KillTarget>. The override compiles only if
    // the base destructor is virtual, and without that the count would not reliably drop on
    // release.
    ~Target() override { --sys.open_targets; }
    ImageLookup image_name() override {
      sys.looked_up.push_back(pid);
      return sys.lookup;
    }
    std::optional<std::uint64_t> session() override { return sys.target_session; }
    qv::Status terminate_tree() override {
      sys.terminated.push_back(pid);
      // The target that was opened and checked must still be held at this point. Zero would mean
      // it was released before the kill, and two or more that another one was opened beside it.
      if (sys.open_targets != 1) sys.held_while_terminating = false;
      return sys.terminate_result;
    }
  };

  // The requester, looked up by its pid in the tables above.
  struct Client : ClientProcess {
    FakeSystem& sys;
    std::uint32_t id;
    Client(FakeSystem& s, std::uint32_t p) : sys(s), id(p) {}
    std::uint32_t pid() const override { return id; }
    std::optional<std::string> image_path() override {
      auto it = sys.exe_of.find(id);
      if (it == sys.exe_of.end()) return std::nullopt;
      return it->second;
    }
    std::optional<std::uint64_t> session() override {
      auto it = sys.session_of.find(id);
      if (it == sys.session_of.end()) return std::nullopt;
      return it->second;
    }
    // The requests sent through this fake are expected to get their replies without it; a dispatch
    // that relied on it would receive this error.
    qv::Result<RequestingProcess> open_requesting() override { return qv::err("not used here"); }
  };

  // Runs one request through the real handle_request with a requester and a port made for this
  // call. What the callbacks record stays in the FakeSystem, so it adds up over several calls on
  // one object.
  Response handle(const Request& r, std::uint32_t requester_pid) {
    Client requester(*this, requester_pid);
    return handle_request(r, requester, port());
  }

  // The callbacks capture this and read the fields when they are called, so a test may change a
  // result between two requests. The port must not be used after the FakeSystem is gone.
  RequestPort port() {
    RequestPort p;
    p.own_image_path = [this] { return own; };
    p.open_target = [this](std::uint64_t pid) -> std::unique_ptr<KillTarget> {
      // Recorded before the existence test, so opened lists attempts, including those that return
      // nullptr.
      opened.push_back(pid);
      if (!target_exists) return nullptr;
      return std::make_unique<Target>(*this, pid);
    };
    // Reached when there is no process to hold: open_target returned nullptr, or the lookup
    // reported NoProcess.
    p.terminate_missing = [this](std::uint64_t pid) {
      terminated.push_back(pid);
      return missing_result;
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
  // Feeds each entry back through the check, which catches one written in a form that a normalised
  // name could never equal.
  for (std::string_view entry : protected_process_names())
    EXPECT_TRUE(is_protected_image(entry)) << entry;
#ifdef _WIN32
  // Pins the size of the Windows list, so adding or dropping an entry fails here until the number
  // is changed too.
  EXPECT_EQ(protected_process_names().size(), 42u);
#endif
}

// The name is what stands between the first two quotes of the first line with a comma, or runs to
// the end if no second quote follows. The INFO line has no comma, so it yields no name.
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

// Each row runs with a kill and a hosts request, since both must pass the same sender check. The
// sender's path has to match the app's path in the helper's own folder, so an unknown own path
// refuses even the real app.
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
      // Drops the default entries, so pid 77 has a path only when the row gives one. Its session
      // entry stays, which lets the accepted kill pass the session check.
      sys.exe_of.clear();
      if (c.sender_exe) sys.exe_of[77] = *c.sender_exe;
      sys.own = c.own;
      Response got = sys.handle(r, 77);
      EXPECT_EQ(got.ok, !c.error) << c.sender_exe.value_or("(none)");
      // Comparing the text as well keeps a request refused for the wrong reason from passing.
      EXPECT_EQ(got.error, c.error);
      if (c.error) {
        // A refused sender reaches neither the lookup, the termination nor the hosts file.
        EXPECT_TRUE(sys.opened.empty());
        EXPECT_TRUE(sys.terminated.empty());
        EXPECT_TRUE(sys.hosts_written.empty());
      }
    }
  }
}

TEST(Dispatch, KillChecksThePidAndTheProtectedListBeforeTerminating) {
  using O = ImageLookup::Outcome;
  // In the 99999 row terminate_result is left at success, so the expected "no such process" can
  // only come from missing_result, although the target was opened. The names in the refusals are
  // quoted as looked up, with their space and capitals.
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
      // The process ended after it was opened: the termination of a missing process reports it.
      {99999, {O::NoProcess, ""}, {}, "no such process", true},
      // The lookup could not run: the protected list cannot be consulted, nothing is terminated.
      {53, {O::Unavailable, "program not found"}, {},
       "refusing to terminate process 53: its image name cannot be read (program not found)",
       false},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.lookup = c.lookup;
    sys.terminate_result = c.terminate_result;
    Response got = sys.handle(kill_req(c.pid), 100);
    EXPECT_EQ(got.ok, !c.error) << c.pid;
    EXPECT_EQ(got.error, c.error) << c.pid;
    // Compares the whole list, so a second termination or one of another pid fails as well.
    EXPECT_EQ(sys.terminated, c.terminates ? std::vector<std::uint64_t>{c.pid}
                                           : std::vector<std::uint64_t>{})
        << c.pid;
    // Zero is refused before a target is even opened.
    if (c.pid == 0) EXPECT_TRUE(sys.opened.empty());
    EXPECT_TRUE(sys.hosts_written.empty());
    EXPECT_TRUE(sys.held_while_terminating) << c.pid;
    // The dispatch must have released its target by the time it replies, on refusals as well.
    EXPECT_EQ(sys.open_targets, 0) << c.pid;
  }

  // No process by that id at all: the reply is the termination's own report of it.
  FakeSystem sys;
  sys.target_exists = false;
  sys.missing_result = qv::err("taskkill failed (exit Some(128))");
  // The largest 64-bit value is treated as an ordinary pid. With open_target returning nullptr
  // there is no name or session to check, and missing_result becomes the reply.
  EXPECT_EQ(sys.handle(kill_req(18446744073709551615ull), 100),
            Response::failure("taskkill failed (exit Some(128))"));
}

// The last row matters because two empty optionals compare equal in C++: a plain requester ==
// target would let that kill through, so both values must also be present.
TEST(Dispatch, KillTerminatesOnlyProcessesOfTheRequestersSession) {
  // Windows: session ids (an elevated program in the employee's session is still in it;
  // services run in session 0). Linux: login uids, or real uids where none is kept.
  struct Case {
    std::optional<std::uint64_t> requester, target;
    bool terminates;
  } cases[] = {
      {1, 1, true},
      {1, 0, false},             // a service
      {1, 2, false},             // another user's session
      {1000, 1001, false},
      {1, std::nullopt, false},  // the target's session cannot be read
      {std::nullopt, 1, false},  // nor the requester's
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    // Without an entry, session() returns nullopt, which plays a requester whose session cannot be
    // read.
    sys.session_of.clear();
    if (c.requester) sys.session_of[100] = *c.requester;
    sys.target_session = c.target;
    Response got = sys.handle(kill_req(4321), 100);
    if (c.terminates) {
      EXPECT_EQ(got, Response::success());
      EXPECT_EQ(sys.terminated, std::vector<std::uint64_t>{4321});
    } else {
      EXPECT_EQ(got, Response::failure(
                         "refusing to terminate process 4321: it belongs to another session"));
      EXPECT_TRUE(sys.terminated.empty());
    }
  }
  // The protected list is consulted first, whatever the session.
  FakeSystem sys;
  // Session 7 differs from the requester's 1, so either check would refuse; the text of the reply
  // shows which came first.
  sys.target_session = 7;
  sys.lookup = {ImageLookup::Outcome::Named, "qorva-helper"};
  EXPECT_EQ(sys.handle(kill_req(9), 100),
            Response::failure("refusing to terminate protected process 'qorva-helper'"));
}

// The dispatch neither trims, lower-cases, drops empty names nor merges duplicates; the list
// reaches rewrite_hosts as it was sent.
TEST(Dispatch, WriteHostsPassesTheDomainsUnchanged) {
  FakeSystem sys;
  std::vector<std::string> domains = {" Example.TEST ", "", "example.test"};
  EXPECT_EQ(sys.handle(hosts_req(domains), 100), Response::success());
  // ASSERT rather than EXPECT, because the next line indexes the first element.
  ASSERT_EQ(sys.hosts_written.size(), 1u);
  EXPECT_EQ(sys.hosts_written[0], domains);

  sys.hosts_result = qv::err("hosts write: Access is denied. (os error 5)");
  // An empty list is still passed on: the error in the reply comes from hosts_result, which only
  // rewrite_hosts returns.
  EXPECT_EQ(sys.handle(hosts_req({}), 100),
            Response::failure("hosts write: Access is denied. (os error 5)"));
  EXPECT_TRUE(sys.terminated.empty());
}

// No pid has an image path here, so a sender check would answer "cannot identify the requesting
// process". Ping succeeds instead, and InstallUpdate fails with its own message.
TEST(Dispatch, PingAndInstallUpdateNeedNoSender) {
  FakeSystem sys;
  sys.exe_of.clear();
  EXPECT_EQ(sys.handle({Request::Ping{}}, 1), Response::success());
  EXPECT_EQ(sys.handle({Request::InstallUpdate{"p", "s"}}, 1),
            Response::failure("install_update is not supported here"));
}

}  // namespace
