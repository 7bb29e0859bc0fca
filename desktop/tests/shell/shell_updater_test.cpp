// The updater against a fake channel: the check's answers and the download's signature check,
// with a package signed by the minisign tool with the repository's test key; and the page's
// facility over it, one installation at a time and one package kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "app_config.h"
#include "facilities.h"
#include "support/client_files.h"
#include "support/updater_facility.h"
#include "qv/base64.h"
#include "qv/json.h"
#include "updater.h"

namespace {

using namespace qv;
using namespace qv::shell;

// Exercises the updater without a network: a map from URL to canned reply plays the server, and
// the tests fill it before they check or download. Some tests call the Updater directly; the
// facility tests go through a page driver that checks, downloads and installs by release id, with
// the consent answered by the test. Signed fixtures from the source tree are served as the package
// and, base64-encoded, as the signature of the release. Order matters: an id comes from a check,
// and an install before its download fails.
std::string fixture(const std::string& name) {
  auto path = std::filesystem::path(QV_SOURCE_DIR) / "common" /
              "tests" / "fixtures" / "minisign" / name;
  // Binary mode keeps the bytes exact; newline translation would change a signed package and break
  // its signature.
  std::ifstream in(path, std::ios::binary);
  // ASSERT needs a void function, so a missing file is reported here with its path and an empty
  // string is returned.
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The facility asks from threads of its own; the test sets the replies between calls.
struct FakeChannel : desktop::HttpTransport {
  std::map<std::string, desktop::HttpReply> replies;
  std::vector<std::string> asked;
  // Taken by send and count alike, so counting while a facility thread is asking never sees a
  // half-changed list.
  std::mutex mu;
  Result<desktop::HttpReply> send(const desktop::HttpRequest& r) override {
    std::lock_guard lock(mu);
    asked.push_back(r.method + " " + r.url);
    auto it = replies.find(r.url);
    // A URL without a reply is a transport failure, not an HTTP status. The request was recorded
    // above, so it still counts.
    if (it == replies.end()) return err("Couldn't connect to server");
    return it->second;
  }
  std::size_t count(const std::string& request) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), request));
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  config::AppConfig config = config::build_app_config();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  Updater updater{config, channel, "linux", "x86_64"};
  // Ends in the platform, architecture and current version. The channel matches whole URLs, so
  // when the app's version changes this string must follow, or the checks find no reply.
  const std::string endpoint = "http://127.0.0.1:3005/tamsel-app/linux/x86_64/1.0.26";

  std::string release_json(const std::string& version, const std::string& signature) {
    return Json{{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                {"url", "http://127.0.0.1:3005/pkg/qorva.msi"}, {"signature", signature}}
        .dump();
  }
};

// Here ok says whether the check itself succeeds, and version is set only where an update is
// offered. A 204 or a version not above 1.0.26 succeeds without a release: 1.0.3 is older because
// 3 is less than 26 as a number, though it would sort higher as text. The tag v1.1 is offered as
// 1.1. A malformed version, missing fields, a body that is not JSON and a 500 are errors.
TEST_F(UpdaterTest, CheckAnswers) {
  const std::string sig = base64_encode(fixture("package.bin.minisig"));
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::optional<std::string> version;
  } cases[] = {
      {204, "", true, std::nullopt},
      {200, release_json("1.0.27", sig), true, "1.0.27"},
      {200, release_json("v1.1", sig), true, "1.1"},
      {200, release_json("1.0.26", sig), true, std::nullopt},
      {200, release_json("1.0.3", sig), true, std::nullopt},
      {200, release_json("1.0.x", sig), false, std::nullopt},
      {200, "{\"version\":\"2.0.0\"}", false, std::nullopt},
      {200, "not json", false, std::nullopt},
      {500, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    channel->replies[endpoint] = {c.status, c.body};
    auto r = updater.check();
    ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.body << (r.ok() ? "" : " " + r.error());
    if (!r.ok()) continue;
    EXPECT_EQ(r->has_value(), c.version.has_value()) << c.body;
    // The comparison above does not stop the test, so both sides are checked before either is
    // dereferenced.
    if (*r && c.version) {
      EXPECT_EQ((*r)->version, *c.version);
      EXPECT_EQ((*r)->current_version, "1.0.26");
    }
  }
  // The channel looks replies up by URL alone, so the method is verified only here.
  EXPECT_EQ(channel->asked.front(), "GET " + endpoint);
}

TEST_F(UpdaterTest, DownloadIsAcceptedOnlyWithAValidSignature) {
  const std::string package = fixture("package.bin");
  Release release;
  release.version = "1.0.27";
  release.url = "http://127.0.0.1:3005/pkg/qorva.msi";
  release.signature = base64_encode(fixture("package.bin.minisig"));

  channel->replies[release.url] = {200, package};
  std::uint64_t progressed = 0;
  // The chunks are summed, so the callback has to report increments; running totals would
  // overshoot the package size.
  auto good = updater.download(release, [&](std::uint64_t chunk, std::optional<std::uint64_t>) { progressed += chunk; });
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, package);
  EXPECT_EQ(progressed, package.size());

  release.signature = base64_encode(fixture("package.bin.legacy.minisig"));
  EXPECT_TRUE(updater.download(release).ok()) << "legacy signatures verify too";

  std::string tampered = package;
  // Flips one bit of the first byte and leaves the length alone, so only a check of the content
  // can notice.
  tampered[0] ^= 1;
  channel->replies[release.url] = {200, tampered};
  auto bad = updater.download(release);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("does not verify"), std::string::npos) << bad.error();

  // Any 2xx status is the package; any other fails with its status line.
  for (int status : {201, 203, 206, 299}) {
    channel->replies[release.url] = {status, package};
    EXPECT_TRUE(updater.download(release).ok()) << status;
  }
  struct Failure {
    int status;
    std::string text;
  } failures[] = {{404, "Download request failed with status: 404 Not Found"},
                  {503, "Download request failed with status: 503 Service Unavailable"},
                  {300, "Download request failed with status: 300 Multiple Choices"},
                  {409, "Download request failed with status: 409 Conflict"},
                  {100, "Download request failed with status: 100 Continue"},
                  {422, "Download request failed with status: 422 Unprocessable Content"},
                  {451, "Download request failed with status: 451 Unavailable For Legal Reasons"},
                  {511, "Download request failed with status: 511 Network Authentication Required"},
                  // Codes without a standard phrase, the unused ones among them.
                  {199, "Download request failed with status: 199 <unknown status code>"},
                  {306, "Download request failed with status: 306 <unknown status code>"},
                  {418, "Download request failed with status: 418 <unknown status code>"},
                  {599, "Download request failed with status: 599 <unknown status code>"}};
  for (const Failure& f : failures) {
    channel->replies[release.url] = {f.status, package};
    // The body is still the correctly signed package, so the status alone has to cause the
    // failure.
    EXPECT_EQ(updater.download(release).error(), f.text);
  }

  // The good package is put back so that the undecodable signature is the only thing left to
  // refuse.
  channel->replies[release.url] = {200, package};
  release.signature = "not base64!";
  EXPECT_FALSE(updater.download(release).ok());
}

TEST_F(UpdaterTest, AnotherKeyIsRefused) {
  // The fixture built the updater before this change, so the test relies on the key being read
  // from this config afterwards. Package and signature still match each other; only the key
  // differs.
  config.updater.pubkey = base64_encode(fixture("other.pub"));
  Release release;
  release.url = "http://127.0.0.1:3005/pkg/qorva.msi";
  release.signature = base64_encode(fixture("package.bin.minisig"));
  channel->replies[release.url] = {200, fixture("package.bin")};
  auto r = updater.download(release);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("does not verify"), std::string::npos) << r.error();
}

// The page's road through the updater: check, download, install, with the administrator's
// answer held back until the test gives it.
class FacilityTest : public UpdaterTest {
 protected:
  const std::string package_url = "http://127.0.0.1:3005/pkg/qorva.msi";
  shell::InstallSlot slot;
  // Has an Updater of its own over the same config and channel, so what publish sets reaches it.
  // Declared after slot, which it is built with.
  qv::desktop::testing::FacilityDriver page{std::make_shared<Updater>(config, channel, "linux", "x86_64"), slot};

  void publish(const std::string& version, const std::string& package, const std::string& signature_file) {
    channel->replies[endpoint] = {200, release_json(version, base64_encode(fixture(signature_file)))};
    channel->replies[package_url] = {200, package};
  }
  // Checks go to the endpoint URL and are not counted here.
  std::size_t package_downloads() { return channel->count("GET " + package_url); }
};

// A failed install (a cancelled authentication, say) keeps the downloaded release, so "Update
// Now" may be pressed again without a download.
TEST_F(FacilityTest, AFailedInstallKeepsTheReleaseForAnotherTry) {
  const std::string package = fixture("package.bin");
  publish("1.0.27", package, "package.bin.minisig");
  std::uint64_t rid = page.checked();
  ASSERT_NE(rid, 0u);
  EXPECT_FALSE(page.wait(page.install(rid)).ok()) << "nothing downloaded yet";
  ASSERT_TRUE(page.downloaded(rid));

  page.consent.answer(err("the administrator's authentication was cancelled"));
  auto first = page.wait(page.install(rid));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("cancelled"), std::string::npos) << first.error();
  page.consent.answer({});
  auto second = page.wait(page.install(rid));
  EXPECT_TRUE(second.ok()) << second.error();
  std::string size = std::to_string(package.size());
  // Each consent is recorded as version:size. Two equal entries show that the retry offered the
  // same package.
  EXPECT_EQ(page.consent.runs(), (std::vector<std::string>{"1.0.27:" + size, "1.0.27:" + size}));
  EXPECT_EQ(package_downloads(), 1u);
  auto after = page.wait(page.install(rid));
  EXPECT_FALSE(after.ok()) << "an installed release is done with";
}

// Two entry points of the page on one release, the first installation waiting for consent: one
// installation runs, the second ask is refused as an installation in progress, and the package
// is fetched once, also when two downloads are asked at once.
TEST_F(FacilityTest, OneInstallationAtATimeWhateverTheId) {
  publish("1.0.27", fixture("package.bin"), "package.bin.minisig");
  std::uint64_t first = page.checked();
  ASSERT_NE(first, 0u);
  // Both are asked before either is waited for, so the second cannot simply find a finished
  // download.
  auto d1 = page.download(first), d2 = page.download(first);
  EXPECT_TRUE(page.wait(d1).ok());
  EXPECT_TRUE(page.wait(d2).ok());
  auto installing = page.install(first);
  // Waits until the first installation has reached the consent, so the asks below really overlap
  // it.
  ASSERT_TRUE(page.consent_asked(1));

  std::uint64_t again = page.checked();
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(page.downloaded(again));
  // Tries the fresh id and the one already installing: the refusal must not depend on which id is
  // used.
  for (std::uint64_t rid : {again, first}) {
    auto refused = page.wait(page.install(rid));
    ASSERT_FALSE(refused.ok()) << rid;
    EXPECT_NE(refused.error().find("already being installed"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(page.consent.runs().size(), 1u);
  EXPECT_EQ(package_downloads(), 1u);

  // Once the first has ended (refused consent), the next ask installs the kept package.
  page.consent.answer(err("the administrator's authentication was cancelled"));
  EXPECT_FALSE(page.wait(installing).ok());
  page.consent.answer({});
  EXPECT_TRUE(page.wait(page.install(again)).ok());
  EXPECT_EQ(page.consent.runs().size(), 2u);
  EXPECT_EQ(package_downloads(), 1u);
}

// The update gate checks anew on every press. Five presses, each cancelled at the administrator's
// prompt, keep one 20 MiB package in memory; a check that finds another release lets it go.
TEST_F(FacilityTest, FailedGatePressesKeepOnePackage) {
#ifndef QV_LARGE_PACKAGE
  GTEST_SKIP() << "no minisign at build time to sign the large package";
#else
  const std::string large = qv::desktop::testing::file_bytes(QV_LARGE_PACKAGE);
  // 20u << 20 is 20,971,520 bytes.
  ASSERT_GE(large.size(), 20u << 20);
  channel->replies[endpoint] = {200, release_json("1.0.27", base64_encode(qv::desktop::testing::file_bytes(
                                                                std::string(QV_LARGE_PACKAGE) + ".minisig")))};
  channel->replies[package_url] = {200, large};
  for (int press = 1; press <= 5; ++press) {
    std::uint64_t rid = page.checked();
    ASSERT_TRUE(page.downloaded(rid)) << press;
    page.consent.answer(err("the administrator's authentication was cancelled"));
    EXPECT_FALSE(page.wait(page.install(rid)).ok()) << press;
    // The limit is one package. If each press kept its own copy, the second would already exceed
    // it, and five would hold at least 104,857,600 bytes.
    EXPECT_LE(page.facility.held_bytes(), large.size()) << "press " << press;
  }
  EXPECT_EQ(page.consent.runs().size(), 5u);

  // Nothing downloads this release, so its signature is never tested against the large package;
  // the check alone must free the old one.
  channel->replies[endpoint] = {200, release_json("1.0.28", base64_encode(fixture("package.bin.minisig")))};
  ASSERT_NE(page.checked(), 0u);
  // The bytes may be let go after the check has answered, so the loop is turned until the count
  // reaches zero.
  EXPECT_TRUE(page.loop.turn_until([&] { return page.facility.held_bytes() == 0; }))
      << page.facility.held_bytes() << " bytes still held";
#endif
}

TEST(UpdaterVersions, DottedComparison) {
  EXPECT_EQ(compare_dotted_versions("1.0.26", "1.0.26"), 0);
  EXPECT_EQ(compare_dotted_versions("1.0.27", "1.0.26"), 1);
  EXPECT_EQ(compare_dotted_versions("1.0.9", "1.0.26"), -1);
  EXPECT_EQ(compare_dotted_versions("1.1", "1.0.26"), 1);
  EXPECT_EQ(compare_dotted_versions("1.0.26.0", "1.0.26"), 0);
  EXPECT_EQ(compare_dotted_versions("1.0.26-beta", "1.0.26"), std::nullopt);
  EXPECT_EQ(compare_dotted_versions("", "1"), std::nullopt);
}

}  // namespace
