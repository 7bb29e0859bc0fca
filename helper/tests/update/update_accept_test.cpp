// Accepting an update on fakes of the installer and the process table, with real staging in a
// folder of the test: every refusal, what it leaves behind (no staged file, the flag clear, Stop
// accepted again), and the two ways of accepting.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "qv/unicode.h"
#include "support/core_fixture.h"
#include "support/fake_client.h"
#include "support/fake_folders.h"
#include "update/update_accept.h"

namespace qv::helper {
namespace {

#ifdef _WIN32
// The install location, the requester's executable and the app path are all built from this one
// folder. It follows the platform because path parts are split at the platform's own separators.
const std::string kFolder = "C:\\Apps\\Qorva";
#else
const std::string kFolder = "/opt/qorva";
#endif
// SetUp reports the first edition as installed at 1.0.9. The second never gets a version, which
// makes it the edition that is not installed.
const std::string kHr(release_editions()[0].upgrade_code);
const std::string kLite(release_editions()[1].upgrade_code);
constexpr std::uint32_t kAppPid = 4321;
constexpr std::uint32_t kOtherPid = 99;
constexpr std::uint32_t kGonePid = 7;

// A package the fake installer reads: the installer's magic, then "code|version".
std::string package(const std::string& code, const std::string& version) {
  return std::string(package_magic()) + code + "|" + version;
}

using testing::PidClient;

// A test sends a package through accept_update, and the fakes of the port write down each call in
// the vectors below. Staging is real and writes into `root`, so the files found there show what a
// request left behind.
class UpdateAccept : public testing::FixtureFolder {
 protected:
  void SetUp() override {
    FixtureFolder::SetUp();
    // The installing and stopping flags are global to the process, so what one test leaves set
    // would change the next.
    reset_service_state_for_tests();
    // Stop reports reach `reports` by two ways, this reporter and port.report_running. Both write
    // the same two texts, so a test sees one sequence in the order in which they happened.
    set_status_reporter([this](const ServiceStatusReport& r) {
      reports.push_back(r.controls_accepted == kAcceptStop ? "accept stop" : "no stop");
      return true;
    });
    // Both maps are keyed by the lowercased code, and the lookups below lowercase theirs as well;
    // an entry under the original spelling might not be found.
    installed[ascii_lower(kHr)] = {"1.0.9"};
    locations[ascii_lower(kHr)] = {"  ", kFolder};

    port.verify = [this](std::string_view bytes, std::string_view sig) -> qv::Status {
      // Recorded before the signature is judged, so the size of `verified` counts every check,
      // failed ones too. One entry means the bytes as received were checked, a second one the
      // staged copy.
      verified.emplace_back(bytes);
      if (sig != "good") return err("signature does not match the Qorva updater key");
      return {};
    };
    port.staging_path = [this]() -> qv::Result<StagingPlace> {
      if (staging_refusal) return qv::err(*staging_refusal);
      // The staged name is always the same, so a copy left by one request would make the next one
      // fail. No folder is held here, hence the null second member.
      return StagingPlace{(root / "qorva-update-1-100.msi").string(), nullptr};
    };
    port.stage = stage_package;
    port.installer.package_properties = [](const std::string& path) -> qv::Result<PackageProperties> {
      // Reads the staged file, not the bytes that were sent. After the magic, "X|1.1.0" splits at
      // the first bar into code X and version 1.1.0. Bytes without the magic are refused before
      // staging, so they do not get this far.
      std::string bytes = testing::slurp(path).substr(package_magic().size());
      std::size_t bar = bytes.find('|');
      // Plays a package that is signed and has the right magic but that the installer cannot open.
      if (bar == std::string::npos) return err("open package (1620)");
      return PackageProperties{bytes.substr(0, bar), bytes.substr(bar + 1)};
    };
    // The installer finds products by their code whatever the case of its letters.
    port.installer.installed_versions = [this](const std::string& code) { return installed[ascii_lower(code)]; };
    // For an unknown code the subscript adds and returns an empty list, which here means that
    // nothing is installed, as for kLite.
    port.installer.install_locations = [this](const std::string& code) { return locations[ascii_lower(code)]; };
    port.open_requesting_process = [](ClientProcess& client) -> qv::Result<RequestingProcess> {
      const std::uint32_t pid = client.pid();
      if (pid == kGonePid) return err(fmt::format("open the requesting process {} ({})", pid, 87));
      // The other program lies in the app's own folder, so its refusal shows that the folder alone
      // is not enough: the executable itself must match.
      std::string exe = pid == kAppPid ? join_path(kFolder, kAppExeName) : join_path(kFolder, "other");
      return RequestingProcess{exe, ProcessHandle(), 3, pid};
    };
    port.app_path = [] { return std::optional<std::string>(join_path(kFolder, kAppExeName)); };
    port.start_job = [this](InstallJob& job) {
      // On failure the job is not moved from and stays with accept_update, which has to release
      // its staged file and flag. On success it is only kept in `jobs` and never run, so it holds
      // both until a test clears the vector.
      if (!thread_starts) return false;
      jobs.push_back(std::move(job));
      return true;
    };
    port.report_running = [this](bool accept) { reports.push_back(accept ? "accept stop" : "no stop"); };
    port.log = [this](std::string_view m) { log.emplace_back(m); };
    port.log_sender_refusal = [this](std::string_view m) { sender_log.emplace_back(m); };
  }
  void TearDown() override {
    // A job deletes its staged file and clears the installing flag when it is destroyed, so the
    // jobs must end before the state is reset and the folder is removed.
    jobs.clear();
    reset_service_state_for_tests();
    FixtureFolder::TearDown();
  }

  // The defaults are a good signature from the app itself, so each test changes only the part it
  // is about. The bytes are passed ready-made; tests that watch when the package is read call
  // accept_update with a reader.
  Response send(std::string bytes, std::string sig = "good", std::uint32_t pid = kAppPid) {
    PidClient client(pid);
    return accept_update(std::move(bytes), std::move(sig), client, port);
  }
  std::size_t files_left() const {
    // Counts the entries directly in `root`, folders included, so it also shows a folder created
    // by mistake.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root), {}));
  }

  AcceptPort port;
  std::map<std::string, std::vector<std::string>> installed, locations;
  std::vector<std::string> verified, log, sender_log, reports;
  std::vector<InstallJob> jobs;
  bool thread_starts = true;
  std::optional<std::string> staging_refusal;
};

TEST_F(UpdateAccept, Refusals) {
  struct Case {
    const char* what;
    std::string bytes, sig;
    std::uint32_t pid;
    std::string error;
    // How far the request gets: 0 is refused at the sender, 1 on the received bytes before
    // staging, 2 after the staged copy was checked again. For "older" the bytes pass, the copy
    // passes, and then 1.0.8 is compared with 1.0.9. The expected logs and reports are derived
    // from this number.
    std::size_t verifications;
  } cases[] = {
      {"bad signature", package(kHr, "1.1.0"), "forged", kAppPid,
       "signature does not match the Qorva updater key", 1},
      {"a signed file that is no package", "just text, signed", "good", kAppPid,
       std::string(not_a_package_text()), 1},
      {"seven bytes", std::string(package_magic().substr(0, 7)), "good", kAppPid,
       std::string(not_a_package_text()), 1},
      {"the installer cannot read it", std::string(package_magic()) + "garbage", "good", kAppPid,
       "open package (1620)", 2},
      {"another product", package("qorva-other", "1.1.0"), "good", kAppPid,
       "package is not a Qorva HR release (UpgradeCode qorva-other)", 2},
      {"a code one character short", package(kHr.substr(1), "1.1.0"), "good", kAppPid,
       "package is not a Qorva HR release (UpgradeCode " + kHr.substr(1) + ")", 2},
      {"an edition that is not installed", package(kLite, "1.1.0"), "good", kAppPid,
       fmt::format("Qorva HR Lite is not installed through {} on this machine", installer_name()), 2},
      // The sender is checked before the package is read or checked.
      {"the requester has gone", package(kHr, "1.1.0"), "good", kGonePid,
       "open the requesting process 7 (87)", 0},
      {"another program asks", package(kHr, "1.1.0"), "good", kOtherPid,
       "the request did not come from the desktop app", 0},
      {"older", package(kHr, "1.0.8"), "good", kAppPid,
       "package 1.0.8 is not newer than the installed 1.0.9", 2},
      {"not a version", package(kHr, "1.0-beta"), "good", kAppPid,
       "package 1.0-beta is not newer than the installed 1.0.9", 2},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so the records are emptied first; otherwise the counts of
    // earlier cases would add up.
    verified.clear();
    log.clear();
    sender_log.clear();
    reports.clear();
    Response r = send(c.bytes, c.sig, c.pid);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error.value_or(""), c.error) << c.what;
    // A sender not known to be the app (refused before any check of the package) is logged
    // through the limited log, which any account could flood; the app's refusals as they come.
    const bool from_the_app = c.verifications > 0;
    const std::vector<std::string> line{"install_update: refused: " + c.error};
    EXPECT_EQ(log, from_the_app ? line : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(sender_log, from_the_app ? std::vector<std::string>{} : line) << c.what;
    EXPECT_EQ(verified.size(), c.verifications) << c.what;
    EXPECT_EQ(files_left(), 0u) << c.what << ": a staged copy survived";
    EXPECT_FALSE(installing.load()) << c.what;
    // Only a refusal after the package's checks has taken the guard, and given it back.
    EXPECT_EQ(reports, c.verifications == 2 ? std::vector<std::string>{"accept stop"}
                                            : std::vector<std::string>{})
        << c.what;
    EXPECT_TRUE(jobs.empty()) << c.what;
  }
}

TEST_F(UpdateAccept, SenderIsCheckedBeforeThePackageIsRead) {
  struct Case {
    const char* what;
    std::uint32_t pid;
    std::string error;
  } cases[] = {
      {"another program asks", kOtherPid, "the request did not come from the desktop app"},
      {"the requester has gone", kGonePid, "open the requesting process 7 (87)"},
  };
  for (const Case& c : cases) {
    int reads = 0;
    PackageReader reader = [&]() -> qv::Result<std::string> {
      ++reads;
      // This package would be accepted from the app, so the refusal can only come from the sender.
      return package(kHr, "2.0");
    };
    PidClient client(c.pid);
    EXPECT_EQ(accept_update(reader, "good", client, port), Response::failure(c.error)) << c.what;
    EXPECT_EQ(reads, 0) << c.what << ": the package was read";
    EXPECT_TRUE(verified.empty()) << c.what;
    EXPECT_EQ(files_left(), 0u) << c.what;
    EXPECT_FALSE(installing.load()) << c.what;
  }
}

// The package is read and its signature checked with the guard free (a slow read keeps neither
// Stop nor another update waiting); the guard, the service's stop and the staging come after.
TEST_F(UpdateAccept, PackageIsReadAndCheckedBeforeTheGuardIsTaken) {
  struct Case {
    const char* what;
    // held_elsewhere makes the test itself hold the guard during the request; stopping sets the
    // service's stop flag beforehand.
    bool held_elsewhere, stopping;
    std::optional<std::string> staging_refusal;
    std::string sig;
    std::string error;
  } cases[] = {
      {"another update holds the guard", true, false, std::nullopt, "good", "an update is already being installed"},
      {"a forged package while another update runs", true, false, std::nullopt, "forged",
       "signature does not match the Qorva updater key"},
      {"the service is stopping", false, true, std::nullopt, "good", "the service is stopping"},
      {"the staging folder fails its check", false, false, "stage C:\\ProgramData\\Qorva: owned by another account",
       "good", "stage C:\\ProgramData\\Qorva: owned by another account"},
  };
  for (const Case& c : cases) {
    TakeOutcome other_taken;
    std::optional<InstallGuard> other;
    // The guard is held until other.reset() below, so the request meets a flag that is not its
    // own.
    if (c.held_elsewhere) other.emplace(InstallGuard::take(other_taken));
    stopping.store(c.stopping);  // a Stop accepted before the request
    staging_refusal = c.staging_refusal;
    verified.clear();
    std::vector<bool> guard_during_read;
    PackageReader reader = [&]() -> qv::Result<std::string> {
      // When the test holds the guard the flag is set anyway and says nothing about this request,
      // so such a case records false. Comparing with a list of exactly one false also proves that
      // the package was read once.
      guard_during_read.push_back(installing.load() && !c.held_elsewhere);
      return package(kHr, "2.0");
    };
    PidClient client(kAppPid);
    EXPECT_EQ(accept_update(reader, c.sig, client, port), Response::failure(c.error)) << c.what;
    EXPECT_EQ(guard_during_read, std::vector<bool>{false}) << c.what;
    // The signature is checked even when the guard is busy, which is why the forged package gets
    // the signature error and not the one about a running update. No second check follows, since
    // no case gets as far as a staged copy.
    EXPECT_EQ(verified.size(), 1u) << c.what;
    EXPECT_EQ(files_left(), 0u) << c.what;
    // A refused request must not clear a flag that belongs to another update.
    EXPECT_EQ(installing.load(), c.held_elsewhere) << c.what;
    other.reset();
    EXPECT_FALSE(installing.load()) << c.what;
  }

  // The read's own refusal is the reply; the guard was never taken.
  PackageReader unreadable = [] { return qv::Result<std::string>(err("read p: Access is denied.")); };
  stopping.store(false);
  // The last case left this set; it is cleared so that only the failing reader can refuse the next
  // request.
  staging_refusal.reset();
  reports.clear();
  PidClient client(kAppPid);
  EXPECT_EQ(accept_update(unreadable, "good", client, port), Response::failure("read p: Access is denied."));
  EXPECT_FALSE(installing.load());
  // Giving the guard back would report "accept stop", so an empty list shows that it was not even
  // taken for a moment.
  EXPECT_TRUE(reports.empty());
}

TEST_F(UpdateAccept, NewerPackageStartsAJobThatHoldsTheFlag) {
  // The code is sent partly in lower case and must still match the edition. The version needs a
  // comparison by number: as text "1.0.10" would sort before "1.0.9" and be refused as older.
  Response r = send(package(kHr.substr(0, 1) + qv::ascii_lower(kHr.substr(1)), "1.0.10"));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(log, std::vector<std::string>{"install_update: accepted 1.0.10 from pid 4321"});
  // Stop is withdrawn and stays so while the job is held; the matching "accept stop" comes when
  // the job is destroyed below.
  EXPECT_EQ(reports, std::vector<std::string>{"no stop"});
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(jobs[0].staged.has_value());
  EXPECT_TRUE(std::filesystem::exists(jobs[0].staged->file_path()));
  EXPECT_EQ(jobs[0].version, "1.0.10");
  EXPECT_EQ(jobs[0].requester.pid, kAppPid);
  EXPECT_EQ(verified.size(), 2u);
  EXPECT_EQ(verified[1], verified[0]) << "the staged copy is checked again";
  EXPECT_TRUE(installing.load());

  log.clear();
  // 1.0.11 would be new enough, so only the flag held by the first job can refuse it. The app gets
  // the answer, but this refusal is not logged, and the first job stays untouched.
  Response again = send(package(kHr, "1.0.11"));
  EXPECT_EQ(again.error.value_or(""), "an update is already being installed");
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(installing.load());
  EXPECT_EQ(jobs.size(), 1u);

  // The job's end releases the staged file first, then the flag.
  jobs.clear();
  EXPECT_EQ(files_left(), 0u);
  EXPECT_FALSE(installing.load());
  EXPECT_EQ(reports.back(), "accept stop");
}

// The installed version is accepted again only if the product's install location is the folder the
// requesting app runs from. Trailing separators do not matter, nor does ASCII case on Windows.
// Otherwise the package is refused as not newer.
TEST_F(UpdateAccept, SameVersionFromTheInstallFolderOnlyRestarts) {
  struct Case {
    std::string location;
    bool accepted;
  } cases[] = {
      {kFolder, true},
#ifdef _WIN32
      {kFolder + "\\\\", true},
      {"c:\\apps\\QORVA", true},
      {"C:\\Apps\\Elsewhere", false},
#else
      {kFolder + "//", true},
      {"/opt/elsewhere", false},
#endif
  };
  for (const Case& c : cases) {
    // Replaces the list from SetUp, so that this location alone decides.
    locations[ascii_lower(kHr)] = {c.location};
    log.clear();
    Response r = send(package(kHr, "1.0.9"));
    EXPECT_EQ(r.ok, c.accepted) << c.location;
    // Checked while an accepted job is still held: the copy staged to read the version is already
    // gone by the time the reply arrives.
    EXPECT_EQ(files_left(), 0u) << "restart only keeps no staged copy";
    if (c.accepted) {
      EXPECT_EQ(log, std::vector<std::string>{
                         "install_update: 1.0.9 is already installed; restarting pid 4321 on it"});
      ASSERT_EQ(jobs.size(), 1u);
      // A job without a staged file is the form of a restart with nothing to install.
      EXPECT_FALSE(jobs[0].staged.has_value());
      // Releases the flag; otherwise the next case would be refused because an update is already
      // being installed.
      jobs.clear();
    } else {
      EXPECT_EQ(r.error.value_or(""), "package 1.0.9 is not newer than the installed 1.0.9");
    }
    EXPECT_FALSE(installing.load());
  }
}

// The staging folder is checked before anything is written: a junction planted as the staging
// folder, or a helper folder that another account made before the helper ran, refuses the
// update with a "stage" error, and nothing is staged or installed. Shown on a fake of the folder
// checks since Wine makes neither a junction nor a folder of another account.
TEST_F(UpdateAccept, UnsafeStagingFolderRefusesOnAFakeSinceWineMakesNoJunctionOrOtherAccountsFolder) {
  // These folders exist only in the fake and are never created on disk, so files_left() can still
  // expect zero.
  const std::string base = (root / "Qorva").string(), staging = (root / "Qorva" / "staging").string();
  // Each starts from a good folder with a single fact changed, so the refusal can have only that
  // one cause.
  FolderFacts junction = testing::kGood, foreign = testing::kGood;
  junction.reparse_point = true;
  foreign.trusted_owner = false;
  struct Case {
    const char* what;
    std::map<std::string, FolderFacts> at;
    std::string error;
  } cases[] = {
      {"the staging folder is a junction", {{base, testing::kGood}, {staging, junction}},
       "stage " + staging + ": a link or junction, not a folder"},
      {"the helper's folder was made by another account", {{base, foreign}},
       "stage " + base + ": owned by another account"},
  };
  for (const Case& c : cases) {
    testing::FakeFolders folders;
    folders.at = c.at;
    FolderNotices notices;
    // Takes the place of the fake from SetUp and captures variables of this loop pass by
    // reference, so it may be called only within the same pass.
    port.staging_path = [&]() -> qv::Result<StagingPlace> {
      auto held = secure_folder_chain({{base, FolderKind::Shared}, {staging, FolderKind::Private}},
                                      folders.port(), notices);
      // The "stage" prefix is added here, by the port; accept_update passes the text on unchanged
      // to the reply and the log.
      if (!held) return err("stage " + held.error());
      return StagingPlace{(root / "qorva-update-1-100.msi").string(), *held};
    };
    log.clear();
    Response r = send(package(kHr, "2.0"));
    EXPECT_EQ(r, Response::failure(c.error)) << c.what;
    EXPECT_EQ(log, std::vector<std::string>{"install_update: refused: " + c.error}) << c.what;
    EXPECT_EQ(files_left(), 0u) << c.what << ": something was staged";
    EXPECT_TRUE(jobs.empty()) << c.what << ": an install job started";
    EXPECT_FALSE(installing.load()) << c.what;
  }
}

TEST_F(UpdateAccept, JobThatCannotStartIsReleasedAndRefused) {
  // The package passes every check, so the request fails only at its last step, when the staged
  // file and the flag are already held.
  thread_starts = false;
  Response r = send(package(kHr, "2.0"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""), "cannot start the install job");
  EXPECT_EQ(files_left(), 0u);
  EXPECT_FALSE(installing.load());
  // "no stop" appears because Stop is withdrawn before the job is started, and releasing the guard
  // restores it. Refusals at an earlier step report "accept stop" alone.
  EXPECT_EQ(reports, (std::vector<std::string>{"no stop", "accept stop"}));
}

TEST_F(UpdateAccept, AFileAlreadyAtTheStagingPathIsLeftAlone) {
  // This is the very path the fake staging_path hands out.
  std::ofstream(root / "qorva-update-1-100.msi") << "someone else's";
  Response r = send(package(kHr, "2.0"));
  EXPECT_FALSE(r.ok);
  // Only the start of the message is compared; the reason after the path is left open.
  EXPECT_TRUE(r.error.value_or("").starts_with("stage " + (root / "qorva-update-1-100.msi").string() + ": "));
  // Staging must neither overwrite a file it finds nor delete it while cleaning up after the
  // refusal, because it did not create it.
  EXPECT_EQ(testing::slurp(root / "qorva-update-1-100.msi"), "someone else's");
  EXPECT_FALSE(installing.load());
}

}  // namespace
}  // namespace qv::helper
