// The updater against a fake channel: the check's answers and the download's signature check,
// with a package signed by the minisign tool with the repository's test key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app_config.h"
#include "facilities.h"
#include "support/manual_loop.h"
#include "qv/base64.h"
#include "qv/json.h"
#include "updater.h"

namespace {

using namespace qv;
using namespace qv::shell;

std::string fixture(const std::string& name) {
  auto path = std::filesystem::path(QV_SOURCE_DIR) / "common" /
              "tests" / "fixtures" / "minisign" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct FakeChannel : desktop::HttpTransport {
  std::map<std::string, desktop::HttpReply> replies;
  std::vector<std::string> asked;
  Result<desktop::HttpReply> send(const desktop::HttpRequest& r) override {
    asked.push_back(r.method + " " + r.url);
    auto it = replies.find(r.url);
    if (it == replies.end()) return err("Couldn't connect to server");
    return it->second;
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  config::AppConfig config = config::build_app_config();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  Updater updater{config, channel, "linux", "x86_64"};
  const std::string endpoint = "http://127.0.0.1:3005/tamsel-app/linux/x86_64/1.0.26";

  std::string release_json(const std::string& version, const std::string& signature) {
    return Json{{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                {"url", "http://127.0.0.1:3005/pkg/qorva.msi"}, {"signature", signature}}
        .dump();
  }
};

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
    if (*r && c.version) {
      EXPECT_EQ((*r)->version, *c.version);
      EXPECT_EQ((*r)->current_version, "1.0.26");
    }
  }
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
  auto good = updater.download(release, [&](std::uint64_t chunk, std::optional<std::uint64_t>) { progressed += chunk; });
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, package);
  EXPECT_EQ(progressed, package.size());

  release.signature = base64_encode(fixture("package.bin.legacy.minisig"));
  EXPECT_TRUE(updater.download(release).ok()) << "legacy signatures verify too";

  std::string tampered = package;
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
    EXPECT_EQ(updater.download(release).error(), f.text);
  }

  channel->replies[release.url] = {200, package};
  release.signature = "not base64!";
  EXPECT_FALSE(updater.download(release).ok());
}

TEST_F(UpdaterTest, AnotherKeyIsRefused) {
  config.updater.pubkey = base64_encode(fixture("other.pub"));
  Release release;
  release.url = "http://127.0.0.1:3005/pkg/qorva.msi";
  release.signature = base64_encode(fixture("package.bin.minisig"));
  channel->replies[release.url] = {200, fixture("package.bin")};
  auto r = updater.download(release);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("does not verify"), std::string::npos) << r.error();
}

// The page's road through the updater: check, download, install. A failed install (a cancelled
// authentication, say) keeps the downloaded release, so "Update Now" may be pressed again.
TEST_F(UpdaterTest, AFailedInstallKeepsTheReleaseForAnotherTry) {
  const std::string package = fixture("package.bin");
  channel->replies[endpoint] = {200, release_json("1.0.27", base64_encode(fixture("package.bin.minisig")))};
  channel->replies["http://127.0.0.1:3005/pkg/qorva.msi"] = {200, package};
  qv::desktop::testing::ManualLoop loop;
  std::vector<Status> outcomes{err("the administrator's authentication was cancelled"), {}};
  std::vector<std::string> installed;
  UpdaterFacility facility(std::make_shared<Updater>(config, channel, "linux", "x86_64"), loop.main,
                           [](std::string_view, const OrderedJson&) {},
                           [&](const Release& r, const std::string& bytes) -> Status {
                             installed.push_back(r.version + ":" + std::to_string(bytes.size()));
                             return outcomes[installed.size() - 1];
                           });
  auto call = [&](auto&& start) {
    std::optional<Result<OrderedJson>> answer;
    start([&](Result<OrderedJson> r) { answer = std::move(r); });
    EXPECT_TRUE(loop.turn_until([&] { return answer.has_value(); }));
    return answer.value_or(Result<OrderedJson>(err("no answer")));
  };
  auto found = call([&](Reply r) { facility.check(r); });
  ASSERT_TRUE(found.ok()) << found.error();
  Json rid{{"rid", (*found)["rid"].get<std::uint64_t>()}};
  auto early = call([&](Reply r) { facility.install(rid, r); });
  EXPECT_FALSE(early.ok()) << "nothing downloaded yet";
  ASSERT_TRUE(call([&](Reply r) { facility.download(rid, r); }).ok());

  auto first = call([&](Reply r) { facility.install(rid, r); });
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("cancelled"), std::string::npos) << first.error();
  auto second = call([&](Reply r) { facility.install(rid, r); });
  EXPECT_TRUE(second.ok()) << second.error();
  std::string size = std::to_string(package.size());
  EXPECT_EQ(installed, (std::vector<std::string>{"1.0.27:" + size, "1.0.27:" + size}));
  auto after = call([&](Reply r) { facility.install(rid, r); });
  EXPECT_FALSE(after.ok()) << "an installed release is done with";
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
