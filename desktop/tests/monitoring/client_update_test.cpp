// The silent update's run: the shell's real updater against a scripted update channel (the
// package signed by the minisign tool with the repository's test key), the helper faked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app_config.h"
#include "monitoring/silent_update.h"
#include "qv/base64.h"
#include "qv/json.h"
#include "support/client_files.h"
#include "support/log_capture.h"
#include "support/updater_facility.h"

namespace {

using namespace qv;
using namespace qv::desktop;
namespace fs = std::filesystem;

using qv::desktop::testing::file_bytes;

// Reads one of the repository's minisign fixtures as raw bytes. The path is rooted at
// QV_SOURCE_DIR, so the source tree has to be present when the tests run.
std::string fixture(const std::string& name) {
  return file_bytes(fs::path(QV_SOURCE_DIR) / "common" / "tests" /
                    "fixtures" / "minisign" / name);
}

// Stands in for the network under the real updater. Replies are looked up by the exact URL, so a
// test scripts one entry for the check and one for the download.
struct Channel : HttpTransport {
  std::map<std::string, HttpReply> replies;
  std::vector<std::string> asked;
  Result<HttpReply> send(const HttpRequest& r) override {
    // Recorded before the lookup, so a request that finds no reply still counts in the lists the
    // tests compare.
    asked.push_back(r.url);
    auto it = replies.find(r.url);
    // A URL without a scripted reply is a failed connection, not an HTTP status; clearing the map
    // therefore makes the channel unreachable.
    if (it == replies.end()) return err("Couldn't connect to server");
    return it->second;
  }
};

// Member order matters here: the updater is built from config and channel, and dir from scratch,
// so each must stay declared after what it uses.
class ClientUpdate : public ::testing::Test {
 protected:
  // Must match, character for character, the URL the updater asks for its check. The OS word and
  // x86_64 are the ones passed to the updater below; with any difference Channel finds no reply
  // and every check fails.
  const std::string endpoint = std::string("http://127.0.0.1:3005/tamsel-app/") + QV_OS_WORD + "/x86_64/1.0.26";
  const std::string package_url = "http://127.0.0.1:3005/pkg/qorva-1.0.27";
  config::AppConfig config = config::build_app_config();
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::shared_ptr<shell::Updater> updater =
      std::make_shared<shell::Updater>(config, channel, QV_OS_WORD, "x86_64");
  qv::desktop::testing::ScratchFolder scratch{"qv-client-update-"};
  const fs::path dir = scratch.path;

  // Held by pointer so that a case can start with a fresh, free slot. The page's driver and the
  // silent run are both given this one object, which is what lets either see that the other is
  // installing.
  std::unique_ptr<shell::InstallSlot> slot = std::make_unique<shell::InstallSlot>();
  int status_asked = 0;
  bool helper_up = true;
  HelperOutcome outcome = HelperOutcome::done();
  // When set, the hand-over waits for it: the helper still answering.
  std::function<void()> handover_waits;
  std::vector<std::pair<std::string, std::string>> handed;
  std::string file_at_handover;
  int exits = 0;

  fs::path package_file() const { return dir / update_package_name("1.0.27"); }

  // Scripts both steps of an update: the check answers with version, URL and the whole minisig
  // text in Base64, and the package URL answers with the given reply. Passing the package reply in
  // lets a case pair a valid offer with a 404 or altered bytes.
  void offer(const std::string& signature_file, HttpReply package) {
    channel->replies[endpoint] = {200, Json{{"version", "1.0.27"}, {"url", package_url},
                                            {"signature", base64_encode(fixture(signature_file))}}
                                           .dump()};
    channel->replies[package_url] = std::move(package);
  }

  // The callbacks read the fixture's members when they are called, so outcome or helper_up may
  // change afterwards. The slot pointer is copied here, so ports() has to be called again once
  // slot is replaced.
  SilentUpdatePorts ports() {
    SilentUpdatePorts p;
    p.helper_status = [this] {
      ++status_asked;
      return helper_up;
    };
    p.updater = [this]() -> Result<std::shared_ptr<const shell::Updater>> { return {updater}; };
    p.temp_dir = [this] { return dir; };
    p.install_update = [this](std::string path, std::string sig) {
      // The file is read during the hand-over because the run deletes it once the helper has
      // replied, and before the path is moved away on the next line.
      file_at_handover = file_bytes(fs::path(path));
      handed.emplace_back(std::move(path), std::move(sig));
      if (handover_waits) handover_waits();
      return outcome;
    };
    // Counted instead of performed, as a real exit would end the test program.
    p.exit_soon = [this] { ++exits; };
    p.slot = slot.get();
    return p;
  }
};

TEST_F(ClientUpdate, PackageNameNamesTheVersion) {
#ifdef _WIN32
  EXPECT_EQ(update_package_name("1.0.27"), "qorva-update-1.0.27.msi");
#else
  EXPECT_EQ(update_package_name("1.0.27"), "qorva-update-1.0.27.deb");
#endif
}

TEST_F(ClientUpdate, HelperOutcomes) {
  struct Case {
    HelperOutcome outcome;
    std::optional<std::string> result;  // nullopt: the error below
    std::string error;
    int exits;
    std::vector<std::string> log;
  };
  // An unreachable helper is a normal result, "unavailable", with nothing logged; a refusal is an
  // error that carries the helper's own message and leaves a warning.
  const Case cases[] = {
      {HelperOutcome::done(), "installing", "", 1,
       {"INFO [update] helper is installing 1.0.27 silently; exiting so it can"}},
      {HelperOutcome::unavailable(), "unavailable", "", 0, {}},
      {HelperOutcome::refused("an update is already being installed"), std::nullopt,
       "an update is already being installed", 0,
       {"WARN [update] helper refused 1.0.27: an update is already being installed"}},
      {HelperOutcome::refused("helper request failed"), std::nullopt, "helper request failed", 0,
       {"WARN [update] helper refused 1.0.27: helper request failed"}},
  };
  for (const Case& c : cases) {
    qv::desktop::testing::LogCapture capture;
    offer("package.bin.minisig", {200, fixture("package.bin")});
    // A file of the same name left by an earlier run is replaced.
    std::ofstream(package_file(), std::ios::binary) << "stale";
    outcome = c.outcome;
    exits = 0;
    handed.clear();
    // The accepted case leaves its slot taken, and a run that finds the slot taken stops before
    // asking the helper, so each case needs a new one.
    slot = std::make_unique<shell::InstallSlot>();
    auto r = run_silent_update(ports());
    if (c.result) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // The verified package and the channel's signature text went to the helper; the file is
    // gone once it replied.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].first, package_file().string());
    EXPECT_EQ(handed[0].second, base64_encode(fixture("package.bin.minisig")));
    EXPECT_EQ(file_at_handover, fixture("package.bin"));
    EXPECT_FALSE(fs::exists(package_file()));
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(slot->taken(), c.exits == 1) << "only an accepted package keeps the install slot to the end";
    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) {
      EXPECT_EQ(l.target, "app_lib::silent_update");
      lines.push_back(std::string(l.level == qv::log::Level::Info ? "INFO " : "WARN ") + l.message);
    }
    EXPECT_EQ(lines, c.log);
  }
}

TEST_F(ClientUpdate, RunsThatEndBeforeTheHelper) {
  struct Case {
    const char* what;
    bool helper_up;
    std::function<void()> set_channel;
    std::optional<std::string> result;
    std::string error_start;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"no helper: the channel is not asked", false, [] {}, "unavailable", "", {}},
      {"nothing newer", true, [&] { channel->replies[endpoint] = {204, ""}; }, "up_to_date", "", {endpoint}},
      {"package not found", true, [&] { offer("package.bin.minisig", {404, "gone"}); }, std::nullopt,
       "Download request failed with status: 404", {endpoint, package_url}},
      {"bytes that do not match the signature", true,
       [&] { offer("package.bin.minisig", {200, fixture("package.bin") + "x"}); }, std::nullopt,
       "the update package's signature does not verify", {endpoint, package_url}},
      {"channel unreachable", true, [] {}, std::nullopt, "update check failed", {endpoint}},
  };
  // The slot is not renewed between these cases: a run that ends early has to release it, or the
  // next case would fail with "an update is already being installed".
  for (const Case& c : cases) {
    channel->replies.clear();
    channel->asked.clear();
    c.set_channel();
    helper_up = c.helper_up;
    auto r = run_silent_update(ports());
    if (c.result) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.result) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      // Compares only the start of the message: rfind with position 0 returns 0 exactly when the
      // text begins with error_start.
      EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.what << ": " << r.error();
    }
    EXPECT_EQ(channel->asked, c.asked) << c.what;
    EXPECT_TRUE(handed.empty()) << c.what;
    EXPECT_FALSE(fs::exists(package_file())) << c.what;
  }
}

TEST_F(ClientUpdate, SaveFailureSendsNothing) {
  offer("package.bin.minisig", {200, fixture("package.bin")});
  // With the folder gone the download and signature check still succeed, and the run fails at
  // writing the package, before the hand-over.
  fs::remove_all(dir);
  auto r = run_silent_update(ports());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("save " + package_file().string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(handed.empty());
}

TEST_F(ClientUpdate, NoUpdater) {
  auto p = ports();
  // Replaces one port only; the error it returns comes back from the run unchanged.
  p.updater = []() -> Result<std::shared_ptr<const shell::Updater>> { return err("the updater is not set up"); };
  auto r = run_silent_update(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the updater is not set up");
}

// The two roads share one install slot: the updater facility's installation (the page's "Update
// Now" where the helper does not install) and the silent run that hands a package to the helper.
// While the facility's installation waits for the administrator, and after it until the page's
// restart, a silent run asks neither the helper nor the channel and hands nothing over.
TEST_F(ClientUpdate, TheSilentRunStandsAsideWhileTheShellInstalls) {
  offer("package.bin.minisig", {200, fixture("package.bin")});
  qv::desktop::testing::FacilityDriver page(updater, *slot);
  std::uint64_t rid = page.checked();
  ASSERT_TRUE(page.downloaded(rid));
  auto installing = page.install(rid);
  ASSERT_TRUE(page.consent_asked(1));
  // The page's own check and download went through this same channel, so its record is emptied to
  // leave only what a silent run asks.
  channel->asked.clear();
  auto stands_aside = [&](const char* when) {
    auto r = run_silent_update(ports());
    ASSERT_FALSE(r) << when;
    EXPECT_EQ(r.error(), "an update is already being installed") << when;
    EXPECT_EQ(status_asked, 0) << when;
    EXPECT_TRUE(channel->asked.empty()) << when;
    EXPECT_TRUE(handed.empty()) << when;
    EXPECT_EQ(exits, 0) << when;
  };
  stands_aside("while the consent waits");
  page.consent.answer({});
  ASSERT_TRUE(page.wait(installing).ok());
  stands_aside("after the installation, before the restart");
}

// While a silent run may still hand its package to the helper, the facility installs nothing;
// after the helper has accepted, nothing until the program ends; after the helper could not be
// reached, the facility's installation goes ahead.
TEST_F(ClientUpdate, TheShellRefusesWhileTheHelperRoadRuns) {
  struct Case {
    const char* what;
    HelperOutcome outcome;
    bool shell_installs_after;
  } cases[] = {
      {"the helper accepts", HelperOutcome::done(), false},
      {"the helper is gone at the hand-over", HelperOutcome::unavailable(), true},
  };
  for (const Case& c : cases) {
    slot = std::make_unique<shell::InstallSlot>();
    offer("package.bin.minisig", {200, fixture("package.bin")});
    qv::desktop::testing::FacilityDriver page(updater, *slot);
    std::uint64_t rid = page.checked();
    ASSERT_TRUE(page.downloaded(rid)) << c.what;
    page.consent.answer({});  // the administrator would approve at once

    // Made anew for each case, since a promise can be fulfilled only once.
    std::promise<void> at_handover, helper_replies;
    std::shared_future<void> replied = helper_replies.get_future().share();
    // Runs on the silent run's thread: it reports that the hand-over has begun, then blocks until
    // the test lets the helper reply.
    handover_waits = [&] {
      at_handover.set_value();
      replied.wait();
    };
    outcome = c.outcome;
    std::thread run([&] { (void)run_silent_update(ports()); });
    // From here the silent run is known to be inside the hand-over and to hold the slot, so the
    // refusal below does not depend on timing.
    at_handover.get_future().wait();
    auto during = page.wait(page.install(rid));
    EXPECT_FALSE(during.ok()) << c.what;
    if (!during.ok()) EXPECT_NE(during.error().find("already being installed"), std::string::npos) << during.error();
    // Has to come before the join, which would otherwise wait for ever on a thread blocked in the
    // hand-over.
    helper_replies.set_value();
    run.join();
    // The callback refers to this iteration's promises and must not outlive them.
    handover_waits = nullptr;

    auto after = page.wait(page.install(rid));
    EXPECT_EQ(after.ok(), c.shell_installs_after) << c.what << (after.ok() ? "" : ": " + after.error());
    // The count covers both attempts: 1 means that only the later one reached the administrator, 0
    // that neither did.
    EXPECT_EQ(page.consent.runs().size(), c.shell_installs_after ? 1u : 0u) << c.what;
  }
}

}  // namespace
