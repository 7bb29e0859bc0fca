// The native REST client: its pure rules (token expiry, Base64url, body shortening, the task
// path), then the real client on the platform's transport (libcurl natively, WinHTTP under
// Wine) against a loopback stand-in of the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <limits>
#include <map>

#include "app/agent_id.h"
#include "app/commands.h"
#include "guard/api_client.h"
#include "guard/auto_clockout.h"
#include "qv/base64.h"
#include "support/fake_app.h"
#include "support/guard_fixture.h"
#include "support/stand_in_server.h"

namespace qv::desktop {
namespace {

using testing::StandInServer;
using Strings = std::vector<std::string>;

constexpr std::int64_t kNowS = 1'772'615'700;  // the fixture clock's wall time

std::string b64url(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string jwt_with_payload(std::string_view payload_json) {
  return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload_json) + ".c2ln";
}

std::string jwt_expiring_in(std::int64_t secs, std::string_view sub = "u1") {
  return jwt_with_payload(fmt::format(R"({{"sub":"{}","exp":{}}})", sub, kNowS + secs));
}

TEST(AccessToken, UsableOnlyWithMoreThanSixtySecondsLeft) {
  std::string padded = "eyJhbGciOiJIUzI1NiJ9." +
                       base64_encode(fmt::format(R"({{"exp":{},"xy":1}})", kNowS + 3600)) + ".c2ln";
  ASSERT_NE(padded.find('='), std::string::npos);
  struct Case {
    const char* name;
    std::string token;
    bool usable;
  };
  const Case cases[] = {
      {"61 s left", jwt_expiring_in(61), true},
      {"60 s left", jwt_expiring_in(60), false},
      {"expired", jwt_expiring_in(-5), false},
      {"empty", "", false},
      {"no second piece", "justonepiece", false},
      {"payload only, no signature", "h." + b64url(fmt::format(R"({{"exp":{}}})", kNowS + 999)),
       true},
      {"padded payload", padded, false},
      {"no exp", jwt_with_payload(R"({"sub":"u1"})"), false},
      {"exp as a fraction", jwt_with_payload(R"({"exp":1.7e12})"), false},
      {"exp as text", jwt_with_payload(R"({"exp":"99999999999"})"), false},
      {"exp above the signed range", jwt_with_payload(R"({"exp":18446744073709551615})"), false},
      {"exp at the signed maximum", jwt_with_payload(R"({"exp":9223372036854775807})"), true},
      {"exp at the signed minimum", jwt_with_payload(R"({"exp":-9223372036854775808})"), false},
      {"payload not JSON", "h." + b64url("not json") + ".s", false},
      {"payload not Base64url", "h.e30*.s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(access_token_usable(c.token, kNowS), c.usable) << c.name;
}

TEST(Base64Url, StrictUnpadded) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"_-8", std::string("\xff\xef")},
      {"YR", std::nullopt},     // stray bits in the last character
      {"YWJ", std::nullopt},    // stray bits in the last character
      {"YQ==", std::nullopt},   // padding
      {"+/8", std::nullopt},    // the standard alphabet's own characters
      {"YWJjZ", std::nullopt},  // a lone character cannot encode a byte
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.decoded) << c.text;
}

TEST(ShortenBody, FirstThreeHundredCharacters) {
  EXPECT_EQ(shorten_body("short"), "short");
  EXPECT_EQ(shorten_body(std::string(1000, 'x')), std::string(300, 'x'));
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "é";
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "é";
  EXPECT_EQ(shorten_body(accents), expected);
  // Bytes that are not UTF-8 are read as replacement characters, never cut mid-sequence.
  EXPECT_EQ(shorten_body("ok\xff"), "ok\xEF\xBF\xBD");
}

TEST(TaskPath, OneSegmentWhateverTheId) {
  struct Case {
    const char* id;
    const char* segment;
  };
  const Case cases[] = {
      {"project:abc-123", "abc-123"},
      {"42", "42"},
      {"project:", ""},
      {"projec", "projec"},
      {"PROJECT:x", "PROJECT%3Ax"},
      {"project:project:1", "project%3A1"},
      {"../../auth/refresh", "%2E%2E%2F%2E%2E%2Fauth%2Frefresh"},
      {"project:..", "%2E%2E"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
      {"ü", "%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_path_segment(c.id), c.segment) << c.id;
}

// ---- the real client against the stand-in service ----------------------------------------

class ApiClientOnLoopback : public testing::GuardTest {
 protected:
  ApiClientOnLoopback()
      : server([this](const StandInServer::Request& r) { return answer(r); }),
        transport(make_system_http_transport()),
        client(*transport, ApiSettings{"https://qorva.localhost", std::chrono::milliseconds(5'000)}) {
    set_auth_context(server.base_url() + "/api/v1", jwt_expiring_in(3600), "r1", "tenant-1",
                     "1.0.26");
  }

  // Scripted answers by path, taken in order; an unscripted path gets a success envelope.
  StandInServer::Response answer(const StandInServer::Request& r) {
    if (on_request) on_request(r);
    std::lock_guard lock(mu);
    auto& queue = script[r.target];
    if (queue.empty()) return StandInServer::json(200, R"({"success":true,"data":{}})");
    auto response = queue.front();
    queue.pop_front();
    return response;
  }
  void reply(const std::string& path, StandInServer::Response response) {
    std::lock_guard lock(mu);
    script["/api/v1" + path].push_back(std::move(response));
  }
  void reply(const std::string& path, int status, std::string body) {
    reply(path, StandInServer::json(status, std::move(body)));
  }
  // The contract headers of a request, in the order they arrived.
  static Strings contract_headers(const StandInServer::Request& r) {
    static const Strings contract = {"origin",        "x-tenant-id",   "x-app-source",
                                     "x-agent-id",    "authorization", "x-app-version",
                                     "content-type"};
    Strings out;
    for (const auto& h : r.headers) {
      std::string lower;
      for (char c : h.name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(contract.begin(), contract.end(), lower) != contract.end())
        out.push_back(lower + ": " + h.value);
    }
    return out;
  }
  Strings targets() const {
    Strings out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  // A new sign-in on the page: the context emptied (a sign-out), then the pair pushed.
  void sign_in(const std::string& access, const std::string& refresh) {
    set_auth_context("", "", "", "", "");
    set_auth_context(server.base_url() + "/api/v1", access, refresh, "tenant-1", "1.0.26");
  }
  std::string stored_access() {
    std::lock_guard<std::mutex> hold(auth_context().lock);
    return auth_context().value.accessToken;
  }
  std::string stored_refresh() {
    std::lock_guard<std::mutex> hold(auth_context().lock);
    return auth_context().value.refreshToken;
  }

  // A JWT that runs out `secs` seconds after the fixture clock's present.
  std::string expiring(std::int64_t secs, std::string_view sub) const {
    return jwt_with_payload(fmt::format(R"({{"sub":"{}","exp":{}}})", sub,
                                        static_cast<std::int64_t>(clock.unix / 1000) + secs));
  }
  // Clocked in anew, 15 minutes ago, and idle since: the idle clock-out with a limit of 720 s is
  // due.
  void clocked_in_and_idle_past_the_limit() {
    set_clock_status(false);
    set_clock_status(true);
    clock.advance(900'000);
    idle_for(900);
  }
  // The guard's call that sends `request`: the watchdog's keep-alive, or the idle clock-out
  // (which sends the keep-alive as its probe first). True when it did what it is for.
  bool guard_call_succeeds(std::string_view request) {
    if (request == "/attendance/me/keep-alive") {
      auto r = client.keep_alive();
      if (!r.ok()) ADD_FAILURE() << r.error();
      return r.ok();
    }
    auto outcome = try_idle_clock_out(guard_app, client, clock_generation.load(), 720);
    if (!outcome.ok()) ADD_FAILURE() << outcome.error();
    return outcome.ok() && outcome->kind == IdleCloseOutcome::Kind::ClockedOut;
  }

  // Runs on the server's thread before each answer (the web interface acting meanwhile).
  std::function<void(const StandInServer::Request&)> on_request;
  std::mutex mu;
  std::map<std::string, std::deque<StandInServer::Response>> script;
  StandInServer server;
  std::unique_ptr<HttpTransport> transport;
  ApiClient client;
  testing::FakeApp guard_app;
};

TEST_F(ApiClientOnLoopback, KeepAliveHeadersInOrderAndBody) {
  auto first = client.keep_alive();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->idleSecondsSent.has_value());
  (void)client.keep_alive();

  // A minute into the clock-in (at 0), the last input 42.5 s ago.
  clock.advance(60'000);
  genuine_input_seen = true;
  last_genuine_input_tick = clock.tick - 42'500;
  auto third = client.keep_alive();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third->idleSecondsSent, 42u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string token = jwt_expiring_in(3600);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/attendance/me/keep-alive");
  EXPECT_EQ(contract_headers(requests[0]),
            (Strings{"origin: https://qorva.localhost", "x-tenant-id: tenant-1",
                     "x-app-source: desktop", "x-agent-id: " + current_agent_id(),
                     "authorization: Bearer " + token, "x-app-version: 1.0.26",
                     "content-type: application/json"}));
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[2].body, R"({"idleSeconds":42})");
  // The note about keep-alives without idleSeconds is written once per run.
  EXPECT_EQ(messages_starting("[auto_clockout] no genuine input seen since launch").size(), 1u);
  // Every request came on a connection of its own.
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection);
}

TEST_F(ApiClientOnLoopback, KeepAliveReplyFlags) {
  struct Case {
    const char* body;
    std::optional<bool> clocked_in;
    std::optional<bool> owned_elsewhere;
  };
  const Case cases[] = {
      {R"({"success":true})", std::nullopt, std::nullopt},
      {R"({"success":true,"data":{"clockedIn":false,"ownedElsewhere":true}})", false, true},
      {R"({"success":true,"data":{"clockedIn":"true","ownedElsewhere":1}})", std::nullopt,
       std::nullopt},
      {R"({"success":true,"data":null})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply("/attendance/me/keep-alive", 200, c.body);
    auto r = client.keep_alive();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->clockedIn, c.clocked_in);
    EXPECT_EQ(r->ownedElsewhere, c.owned_elsewhere);
  }
}

TEST_F(ApiClientOnLoopback, KeepAliveFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {500, std::string(400, 'e'), "keep-alive 500: " + std::string(300, 'e')},
      {200, R"({"success":"true"})", "keep-alive 200: response without success:true"},
      {200, R"({"data":{}})", "keep-alive 200: response without success:true"},
  };
  for (const auto& c : cases) {
    reply("/attendance/me/keep-alive", c.status, c.body);
    auto r = client.keep_alive();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  reply("/attendance/me/keep-alive", 200, "<html>");
  auto r = client.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("keep-alive 200: not an API response (", 0), 0u) << r.error();
}

TEST_F(ApiClientOnLoopback, RefreshCarriesNeitherAuthorizationNorVersion) {
  set_auth_context(server.base_url() + "/api/v1", jwt_expiring_in(60), "r1", "tenant-1",
                   "1.0.26");
  reply("/auth/refresh", 200, R"({"data":{"accessToken":"new-access"}})");
  auto r = client.keep_alive();
  ASSERT_TRUE(r.ok()) << r.error();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/refresh");
  EXPECT_EQ(contract_headers(requests[0]),
            (Strings{"origin: https://qorva.localhost", "x-tenant-id: tenant-1",
                     "x-app-source: desktop", "x-agent-id: " + current_agent_id(),
                     "content-type: application/json"}));
  EXPECT_EQ(requests[0].body, R"({"refreshToken":"r1"})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new-access");
  // No success key needed; a reply without refreshToken keeps the stored one.
  EXPECT_EQ(stored_access(), "new-access");
  EXPECT_EQ(stored_refresh(), "r1");
}

TEST_F(ApiClientOnLoopback, RefreshReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: success
    const char* stored_refresh;
  };
  const Case cases[] = {
      {"both tokens", 200, R"({"success":true,"data":{"accessToken":"a2","refreshToken":"r2"}})",
       "", "r2"},
      {"refresh token null", 200, R"({"data":{"accessToken":"a2","refreshToken":null}})", "",
       "r1"},
      {"empty access token", 200, R"({"data":{"accessToken":""}})", "", "r1"},
      {"refused", 401, R"({"success":false})", "refresh request failed: HTTP status 401", "r1"},
      {"not JSON", 200, "oops", "refresh parse failed: ", "r1"},
      {"no data", 200, R"({"success":true})", "refresh response missing accessToken", "r1"},
      {"access token not text", 200, R"({"data":{"accessToken":5}})",
       "refresh response missing accessToken", "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("stale", "r1");
    reply("/auth/refresh", c.status, c.body);
    auto auth = client.current_auth();
    if (c.error.empty()) {
      ASSERT_TRUE(auth.ok()) << auth.error();
      EXPECT_EQ(auth->token, stored_access());
      EXPECT_EQ(auth->refreshToken, "r1");  // the copy keeps the token it was made with
    } else {
      ASSERT_FALSE(auth.ok());
      EXPECT_EQ(auth.error().rfind(c.error, 0), 0u) << auth.error();
      EXPECT_EQ(stored_access(), "stale");  // a failed refresh changes nothing
    }
    EXPECT_EQ(stored_refresh(), c.stored_refresh);
  }
}

TEST_F(ApiClientOnLoopback, UnauthorizedKeepAliveIsRetriedOnceAfterARefresh) {
  const std::string a2 = jwt_expiring_in(3600, "a2");
  reply("/attendance/me/keep-alive", 401, "{}");
  reply("/attendance/me/keep-alive", 200, R"({"success":true,"data":{"clockedIn":true}})");
  reply("/auth/refresh", 200, R"({"data":{"accessToken":")" + a2 + R"("}})");
  auto r = client.keep_alive();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->clockedIn, true);
  EXPECT_EQ(targets(), (Strings{"/api/v1/attendance/me/keep-alive", "/api/v1/auth/refresh",
                                "/api/v1/attendance/me/keep-alive"}));
  EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer " + a2);

  // 401 again after the refresh.
  reply("/attendance/me/keep-alive", 401, "{}");
  reply("/attendance/me/keep-alive", 401, "{}");
  reply("/auth/refresh", 200, R"({"data":{"accessToken":"a3"}})");
  r = client.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keep-alive unauthorized after refresh");

  // A refused refresh ends it: no retry.
  set_auth_context(server.base_url() + "/api/v1", jwt_expiring_in(3600), "r1", "tenant-1",
                   "1.0.26");
  reply("/attendance/me/keep-alive", 401, "{}");
  reply("/auth/refresh", 401, "{}");
  auto before = server.requests().size();
  r = client.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refresh request failed: HTTP status 401");
  EXPECT_EQ(server.requests().size(), before + 2);
}

TEST_F(ApiClientOnLoopback, NoContextSendsNothing) {
  set_auth_context(server.base_url() + "/api/v1", jwt_expiring_in(3600), "", "tenant-1", "v");
  auto r = client.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no auth context yet");
  set_auth_context("", jwt_expiring_in(3600), "r1", "tenant-1", "v");
  EXPECT_EQ(client.current_auth().error(), "no auth context yet");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiClientOnLoopback, ClockOutReplyClasses) {
  using Kind = ClockOutReply::Kind;
  struct Case {
    const char* name;
    StandInServer::Response response;
    Kind kind;
    std::string failure;  // a prefix of the failure text
  };
  auto json = [](int status, std::string body) { return StandInServer::json(status, body); };
  StandInServer::Response redirect = json(302, "");
  redirect.headers.push_back({"Location", "/api/v1/attendance/me/clock-out-elsewhere"});
  const Case cases[] = {
      {"closed", json(200, R"({"success":true,"data":{"suppressed":true}})"), Kind::Closed, ""},
      {"success false", json(200, R"({"success":false})"), Kind::Failed,
       "clock-out 200: response without success:true"},
      {"unauthorized", json(401, "Not clocked in"), Kind::Unauthorized, ""},
      {"other device", json(409, R"({"code":"SESSION_OWNED_BY_OTHER_DEVICE"})"),
       Kind::OwnedByOtherDevice, ""},
      {"409 not clocked in", json(409, R"({"message":"Not clocked in"})"), Kind::NotClockedIn, ""},
      {"400 not clocked in", json(400, R"({"message":"Not clocked in"})"), Kind::NotClockedIn, ""},
      {"other device code on 400", json(400, "SESSION_OWNED_BY_OTHER_DEVICE"), Kind::Failed,
       "clock-out 400: SESSION_OWNED_BY_OTHER_DEVICE"},
      {"server error", json(500, std::string(1000, 'z')), Kind::Failed,
       "clock-out 500: " + std::string(300, 'z')},
      {"redirect not followed", redirect, Kind::Failed, "clock-out 302: not an API response ("},
  };
  RequestAuth auth = client.current_auth().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server.requests().size();
    reply("/attendance/me/clock-out", c.response);
    ClockOutReply r = client.post_clock_out(auth, auth.token, 900);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Failed) {
      EXPECT_EQ(r.failure.rfind(c.failure, 0), 0u) << r.failure;
      if (c.failure.size() > 20 && c.failure.back() != '(') EXPECT_EQ(r.failure, c.failure);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);  // one request, whatever came back
    EXPECT_EQ(requests.back().target, "/api/v1/attendance/me/clock-out");
    EXPECT_EQ(requests.back().body, R"({"idleSeconds":900,"reason":"native_idle"})");
  }
}

TEST_F(ApiClientOnLoopback, TaskStopPathAndHeaders) {
  RequestAuth auth = client.current_auth().value();
  reply("/tasks/abc/time-entries/stop", 500, "no such timer");
  Status refused = client.stop_running_task(auth, "tok", "project:abc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "task stop 500: no such timer");
  EXPECT_TRUE(client.stop_running_task(auth, "tok", "42").ok());
  EXPECT_TRUE(client.stop_running_task(auth, "tok", "project:").ok());
  EXPECT_TRUE(client.stop_running_task(auth, "tok", "../../auth/refresh").ok());
  EXPECT_EQ(targets(), (Strings{"/api/v1/tasks/abc/time-entries/stop",
                                "/api/v1/tasks/42/time-entries/stop",
                                "/api/v1/tasks//time-entries/stop",
                                "/api/v1/tasks/%2E%2E%2F%2E%2E%2Fauth%2Frefresh/time-entries/stop"}));
  auto first = server.requests()[0];
  EXPECT_EQ(contract_headers(first),
            (Strings{"origin: https://qorva.localhost", "x-tenant-id: tenant-1",
                     "x-app-source: desktop", "x-agent-id: " + current_agent_id(),
                     "authorization: Bearer tok", "x-app-version: 1.0.26"}));
  EXPECT_EQ(first.body, "");
}

TEST_F(ApiClientOnLoopback, EmptyHeaderValuesAreSentEmpty) {
  ApiClient no_origin(*transport, ApiSettings{"", std::chrono::milliseconds(5'000)});
  set_auth_context(server.base_url() + "/api/v1", jwt_expiring_in(3600), "r1", "", "");
  ASSERT_TRUE(no_origin.keep_alive().ok());
  const std::string token = jwt_expiring_in(3600);
  EXPECT_EQ(contract_headers(server.requests().at(0)),
            (Strings{"origin: ", "x-tenant-id: ", "x-app-source: desktop",
                     "x-agent-id: " + current_agent_id(), "authorization: Bearer " + token,
                     "x-app-version: ", "content-type: application/json"}));
}

TEST_F(ApiClientOnLoopback, RefreshStoresUnlessTheContextLostItsRefreshToken) {
  // The context the keep-alive starts from: an access token to refresh, the refresh token r1.
  const std::string base = server.base_url() + "/api/v1";
  struct Case {
    const char* name;
    std::string access, refresh, tenant;  // the context pushed while the refresh is in flight
    bool stored;                          // the refresh's tokens are kept and the call goes on
  };
  const Case cases[] = {
      {"the same context pushed again", "stale", "r1", "tenant-1", true},
      {"the same refresh token with another access token", jwt_expiring_in(30), "r1", "tenant-1",
       true},
      {"sign-out", "", "", "", false},
      {"another user signed in", jwt_expiring_in(3600, "u2"), "r-u2", "tenant-2", false},
      {"the page's own newer tokens", jwt_expiring_in(3600), "r-page", "tenant-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    auto sent = [&] {
      Strings all = targets();
      return Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    log.clear();
    sign_in("stale", "r1");
    reply("/auth/refresh", 200, R"({"data":{"accessToken":"a-u1","refreshToken":"r-u1"}})");
    on_request = [&](const StandInServer::Request& r) {
      if (r.target == "/api/v1/auth/refresh")
        set_auth_context(base, c.access, c.refresh, c.tenant, "1.0.26");
    };
    auto r = client.keep_alive();
    on_request = nullptr;
    auto dropped_lines =
        messages_starting("[auto_clockout] token refresh finished after the auth context changed");
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(stored_access(), "a-u1");
      EXPECT_EQ(stored_refresh(), "r-u1");
      EXPECT_EQ(sent(), (Strings{"/api/v1/auth/refresh", "/api/v1/attendance/me/keep-alive"}));
      EXPECT_EQ(server.requests().back().header("authorization"), "Bearer a-u1");
      EXPECT_TRUE(dropped_lines.empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "auth context changed during refresh");
      EXPECT_EQ(stored_access(), c.access);
      EXPECT_EQ(stored_refresh(), c.refresh);
      // The old context's keep-alive is not sent with the dropped token.
      EXPECT_EQ(sent(), Strings{"/api/v1/auth/refresh"});
      EXPECT_EQ(dropped_lines.size(), 1u);
    }
  }
  // A refresh with no push meanwhile stores as before.
  sign_in("stale", "r1");
  reply("/auth/refresh", 200, R"({"data":{"accessToken":"a3","refreshToken":"r3"}})");
  ASSERT_TRUE(client.current_auth().ok());
  EXPECT_EQ(stored_access(), "a3");
  EXPECT_EQ(stored_refresh(), "r3");
}

// One call that refreshes twice: the access token runs out before the call copies it, the request
// is then answered 401, and the second refresh sends the refresh token the first one stored (the
// copy's own is spent). Its tokens are stored and the call goes on with them.
TEST_F(ApiClientOnLoopback, TheSecondRefreshOfOneCallIsStored) {
  auto tokens = [](const std::string& access, const std::string& refresh) {
    return R"({"data":{"accessToken":")" + access + R"(","refreshToken":")" + refresh + R"("}})";
  };
  for (const char* request : {"/attendance/me/keep-alive", "/attendance/me/clock-out"}) {
    SCOPED_TRACE(request);
    clocked_in_and_idle_past_the_limit();
    const std::size_t before = server.requests().size();
    const std::string a2 = expiring(3600, "a2"), a3 = expiring(3600, "a3");
    // The idle clock-out's probe still finds a usable token; the copy after it does not.
    sign_in(std::string_view(request) == "/attendance/me/keep-alive" ? expiring(30, "a1")
                                                                        : expiring(90, "a1"),
            "r1");
    on_request = [&](const StandInServer::Request& r) {
      if (r.target == "/api/v1/attendance/me/keep-alive") clock.advance(60'000);
    };
    reply("/auth/refresh", 200, tokens(a2, "r2"));
    reply("/auth/refresh", 200, tokens(a3, "r3"));
    reply(request, 401, "{}");
    bool ok = guard_call_succeeds(request);
    on_request = nullptr;
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored_access(), a3);
    EXPECT_EQ(stored_refresh(), "r3");
    Strings refreshes, bearers;
    auto all = server.requests();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
      const auto& r = *it;
      if (r.target == "/api/v1/auth/refresh") refreshes.push_back(r.body);
      if (r.target == "/api/v1" + std::string(request))
        bearers.push_back(r.header("authorization").value_or(""));
    }
    EXPECT_EQ(refreshes, (Strings{R"({"refreshToken":"r1"})", R"({"refreshToken":"r2"})"}));
    EXPECT_EQ(bearers, (Strings{"Bearer " + a2, "Bearer " + a3}));
    EXPECT_TRUE(messages_starting("[auto_clockout] token refresh finished after").empty());
  }
}

// The page's refresh, made here: it meets the pair a refresh made here stored instead of sending
// the page's replaced token, and it stores what it gets only over the pair it was made from.
TEST_F(ApiClientOnLoopback, ThePageRefreshMeetsTheNewerPairHeldHere) {
  const std::string base = server.base_url() + "/api/v1";
  const std::string a2 = jwt_expiring_in(3600, "a2");
  auto pair = [](const std::string& access, const std::string& refresh) {
    return R"({"data":{"accessToken":")" + access + R"(","refreshToken":")" + refresh + R"("}})";
  };
  struct Case {
    const char* name;
    std::string native_refresh;  // the pair a native refresh of r1 got first; empty: none
    std::string held_refresh;    // the context's refresh token before the page's refresh
    int status;                  // the service's answer to the page's refresh, if asked
    Strings sent;                // the refresh tokens the service was sent for the page
    std::string answer;          // the page's answer
    std::string stored_refresh;
  };
  const Case cases[] = {
      {"the page holds the pair held here", "", "r1", 200, {"r1"}, pair("a-new", "r-new"),
       "r-new"},
      {"a refresh made here replaced the page's token", pair(a2, "r2"), "", 200, {},
       R"({"success":true,"data":{"accessToken":")" + a2 + R"(","refreshToken":"r2"}})", "r2"},
      {"replaced, and the held access token has run out too", pair("stale-2", "r2"), "", 200,
       {"r2"}, pair("a-new", "r-new"), "r-new"},
      {"the context holds another sign-in", "", "r-other", 200, {"r1"}, pair("a-new", "r-new"),
       "r-other"},
      {"refused by the service", "", "r1", 401, {"r1"}, R"({"code":"INVALID_REFRESH_TOKEN"})",
       "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("stale", c.held_refresh.empty() ? "r1" : c.held_refresh);
    if (!c.native_refresh.empty()) {
      reply("/auth/refresh", 200, c.native_refresh);
      ASSERT_TRUE(client.current_auth().ok());
    }
    const std::size_t before = server.requests().size();
    reply("/auth/refresh", c.status, c.answer);
    RequestAuth page{base, "stale", "r1", "tenant-1", "1.0.26", std::nullopt, ""};
    auto r = client.refresh_for_page(page);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    Strings sent;
    auto all = server.requests();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
      sent.push_back(parse_json(it->body).value().value("refreshToken", std::string()));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(stored_refresh(), c.stored_refresh);
    std::lock_guard lock(mu);
    script.clear();
  }
}

// The service as it runs: every refresh rotates the pair, a refresh token is good for one refresh
// only, and only the newest access token is accepted. The page's refresh goes through the
// refresh_auth_context command while a native call that copied the context earlier is in flight;
// that call's 401 is then met with the pair the page's refresh stored, never with its spent token.
TEST_F(ApiClientOnLoopback, ARefreshAfterThePagesUsesThePairHeldNow) {
  struct Service {
    std::mutex mu;
    std::string access, refresh;
    int issued = 1;
    std::int64_t ttl = 3600;  // lifetime of the access token it issues next
    Strings refreshes_sent;   // the refresh token of every refresh asked for, in order
    int refused_refreshes = 0;
  };
  const std::string base = server.base_url() + "/api/v1";
  AppHandlePtr shell = std::make_shared<testing::FakeApp>();

  struct Case {
    const char* name;
    const char* during;     // the native request in flight while the page refreshes
    std::int64_t page_ttl;  // lifetime of the access token the page's refresh gets
    Strings refreshes;      // every refresh token the service was sent (the page's first)
  };
  const Case cases[] = {
      {"keep-alive, the page's access token still good", "/attendance/me/keep-alive", 3600,
       {"r1"}},
      {"keep-alive, the page's access token run out", "/attendance/me/keep-alive", 30,
       {"r1", "r2"}},
      {"idle clock-out, the page's access token still good", "/attendance/me/clock-out", 3600,
       {"r1"}},
      {"idle clock-out, the page's access token run out", "/attendance/me/clock-out", 30,
       {"r1", "r2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clocked_in_and_idle_past_the_limit();
    Service service;
    service.access = expiring(3600, "a1");
    service.refresh = "r1";
    sign_in(service.access, "r1");
    std::atomic<bool> page_refreshed{false};

    // The page's refresh, as its client asks for it: the pair it holds, through the command.
    auto page_refresh = [&] {
      std::promise<Result<OrderedJson>> answered;
      auto answer = answered.get_future();
      Json args = {{"apiBase", base}, {"accessToken", expiring(3600, "a1")},
                   {"refreshToken", "r1"}, {"tenantId", "tenant-1"}, {"appVersion", "1.0.26"}};
      ASSERT_TRUE(dispatch_command(shell, {"refresh_auth_context", args,
                                           [&answered](Result<OrderedJson> r) {
                                             answered.set_value(std::move(r));
                                           }}));
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto r = answer.get();
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->value("status", 0), 200);
    };
    server.set_handler([&](const StandInServer::Request& r) {
      const std::string path = r.target.substr(std::string_view("/api/v1").size());
      if (path == c.during && !page_refreshed.exchange(true)) {
        {
          std::lock_guard lock(service.mu);
          service.ttl = c.page_ttl;
        }
        page_refresh();  // answered on a connection of its own before this request is
      }
      std::lock_guard lock(service.mu);
      if (path == "/auth/refresh") {
        std::string sent = parse_json(r.body).value().value("refreshToken", std::string());
        service.refreshes_sent.push_back(sent);
        if (sent != service.refresh) {
          ++service.refused_refreshes;
          return StandInServer::json(401, R"({"success":false,"code":"INVALID_REFRESH_TOKEN"})");
        }
        ++service.issued;
        service.access = expiring(service.ttl, "a" + std::to_string(service.issued));
        service.refresh = "r" + std::to_string(service.issued);
        service.ttl = 3600;
        return StandInServer::json(200, R"({"success":true,"data":{"accessToken":")" +
                                            service.access + R"(","refreshToken":")" +
                                            service.refresh + R"("}})");
      }
      if (r.header("authorization") != "Bearer " + service.access)
        return StandInServer::json(401, R"({"success":false,"code":"TOKEN_EXPIRED"})");
      return StandInServer::json(200, R"({"success":true,"data":{"clockedIn":true}})");
    });

    EXPECT_TRUE(guard_call_succeeds(c.during));
    std::lock_guard lock(service.mu);
    EXPECT_TRUE(page_refreshed);
    EXPECT_EQ(service.refreshes_sent, c.refreshes);
    EXPECT_EQ(service.refused_refreshes, 0);
    EXPECT_EQ(stored_access(), service.access);
    EXPECT_EQ(stored_refresh(), service.refresh);
  }
  server.set_handler([this](const StandInServer::Request& r) { return answer(r); });
}

// A push of the pair a refresh made here replaced keeps the newer pair (a status read of the page
// that still holds the old one); a pair of another sign-in replaces it, and with it what was
// replaced before.
TEST_F(ApiClientOnLoopback, APushNeverReplacesTheNewerPairWithTheOlder) {
  const std::string base = server.base_url() + "/api/v1";
  sign_in("stale", "r1");
  reply("/auth/refresh", 200, R"({"data":{"accessToken":"a2","refreshToken":"r2"}})");
  ASSERT_TRUE(client.current_auth().ok());

  set_auth_context(base, "stale", "r1", "tenant-1", "1.0.27");
  EXPECT_EQ(stored_access(), "a2");
  EXPECT_EQ(stored_refresh(), "r2");
  {
    std::lock_guard<std::mutex> hold(auth_context().lock);
    EXPECT_EQ(auth_context().value.appVersion, "1.0.27");
  }
  set_auth_context(base, "a9", "r9", "tenant-1", "1.0.26");
  EXPECT_EQ(stored_refresh(), "r9");
  set_auth_context(base, "stale", "r1", "tenant-1", "1.0.26");
  EXPECT_EQ(stored_refresh(), "r1");
}

TEST_F(ApiClientOnLoopback, TransportFailuresAreTexts) {
  // Nothing listens there: no reply at all.
  {
    StandInServer closed([](const StandInServer::Request&) { return StandInServer::Response{}; });
    set_auth_context("http://127.0.0.1:" + std::to_string(closed.port()) + "/api/v1",
                     jwt_expiring_in(3600), "r1", "tenant-1", "1.0.26");
  }
  auto r = client.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("keep-alive transport error: ", 0), 0u) << r.error();
  auto auth = client.current_auth().value();
  auto c = client.post_clock_out(auth, auth.token, 5);
  EXPECT_EQ(c.kind, ClockOutReply::Kind::Failed);
  EXPECT_EQ(c.failure.rfind("clock-out transport error: ", 0), 0u) << c.failure;
}

TEST_F(ApiClientOnLoopback, RequestsAreBoundedByTheLimit) {
  ApiClient quick(*transport, ApiSettings{"https://qorva.localhost",
                                          std::chrono::milliseconds(300)});
  StandInServer::Response slow = StandInServer::json(200, R"({"success":true})");
  slow.delay = std::chrono::milliseconds(20'000);
  reply("/attendance/me/keep-alive", slow);
  auto r = quick.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("keep-alive transport error: ", 0), 0u) << r.error();

  // The limit covers the whole reply, not each read: a body that trickles in fails too.
  StandInServer::Response trickle =
      StandInServer::json(200, R"({"success":true,"data":{"clockedIn":true}})" +
                                   std::string(200, ' '));
  trickle.byte_delay = std::chrono::milliseconds(50);
  reply("/attendance/me/keep-alive", trickle);
  r = quick.keep_alive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("keep-alive transport error: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace qv::desktop
