// The page's HTTP client over WinHTTP against a loopback server: the reply's head and streamed
// body, the request as the page built it, failures as texts, cancel ending an exchange in flight,
// and the transport's end. Progress reaches the sessions through a queue the test thread drains,
// standing in for the shell's main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "http_client.h"
#include "qv/base64.h"
#include "qv/unicode.h"
#include "support/command_answer.h"
#include "support/eventually.h"
#include "support/stand_in_server.h"
#include "winhttp_transport.h"

namespace {

using namespace qv;
using namespace qv::shell;
using desktop::testing::Answer;
using desktop::testing::eventually;
using desktop::testing::StandInServer;
using namespace std::chrono_literals;

// The main loop: what WinHTTP's threads post runs on the test thread, when it drains.
class FakeMainLoop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs what arrives until `done` holds (false after a generous limit).
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      run_queued();
      if (done()) return true;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10ms, [this] { return !tasks_.empty(); });
    }
    return done();
  }
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  void run_queued() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// What the transport reported, in order, on its way to the sessions.
struct Recorder final : HttpEvents {
  HttpEvents* sessions = nullptr;
  std::vector<std::pair<std::uint64_t, std::string>> events;  // (rid, "head" | "data" | "end…")
  void on_head(std::uint64_t rid, ResponseHead head) override {
    events.emplace_back(rid, "head");
    sessions->on_head(rid, std::move(head));
  }
  void on_data(std::uint64_t rid, std::string bytes) override {
    events.emplace_back(rid, "data");
    sessions->on_data(rid, std::move(bytes));
  }
  void on_end(std::uint64_t rid, Status status) override {
    events.emplace_back(rid, status.ok() ? "end" : "end: " + status.error());
    sessions->on_end(rid, std::move(status));
  }
  std::size_t count(std::uint64_t rid, const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& [r, k] : events) n += r == rid && k == kind;
    return n;
  }
  std::vector<std::string> of(std::uint64_t rid) const {
    std::vector<std::string> kinds;
    for (const auto& [r, k] : events)
      if (r == rid) kinds.push_back(k);
    return kinds;
  }
};

class WinHttpTransportTest : public ::testing::Test {
 protected:
  WinHttpTransportTest() {
    config.capability.http_allow = {{server->base_url() + "/**"}, {refused_origin() + "/**"}};
    recorder.sessions = &sessions;
  }

  // An origin nothing listens on: a server's port, the server gone.
  static std::string refused_origin() {
    static const std::string origin = [] {
      StandInServer gone([](const StandInServer::Request&) { return StandInServer::Response{}; });
      return gone.base_url();
    }();
    return origin;
  }

  Json args(const std::string& path, Json extra = Json::object()) {
    Json a{{"url", server->base_url() + path}, {"method", "GET"}, {"headers", Json::array()}, {"body", nullptr}};
    a.update(extra);
    return a;
  }
  // Starts a fetch and waits for its answer: the head (its rid) or the failure.
  std::uint64_t fetch(const Json& a, Answer& answer) {
    sessions.fetch(a, answer.reply());
    EXPECT_TRUE(loop.run_until([&] { return answer.value.has_value(); })) << a.dump();
    return answer.ok() ? answer.value->value()["rid"].get<std::uint64_t>() : 0;
  }
  Answer read(std::uint64_t rid) {
    Answer a;
    sessions.read(Json{{"rid", rid}}, a.reply());
    EXPECT_TRUE(loop.run_until([&] { return a.value.has_value(); }));
    return a;
  }
  // The body read to its end: its bytes, or the text the read failed with.
  struct Body {
    std::string bytes;
    std::string error;
  };
  Body read_all(std::uint64_t rid) {
    Body body;
    for (;;) {
      Answer piece = read(rid);
      if (!piece.ok()) {
        body.error = piece.error();
        return body;
      }
      if (piece.value->value()["done"].get<bool>()) return body;
      body.bytes += *base64_decode(piece.value->value()["base64"].get<std::string>());
    }
  }

  StandInServer::Response answer(const StandInServer::Request& r) {
    std::lock_guard lock(mu);
    auto it = replies.find(r.target);
    return it == replies.end() ? StandInServer::Response{404, {}, "", 0ms, 0ms} : it->second;
  }
  void reply(const std::string& path, StandInServer::Response response) {
    std::lock_guard lock(mu);
    replies[path] = std::move(response);
  }
  std::optional<StandInServer::Request> received(const std::string& path) {
    for (auto& r : server->requests())
      if (r.target == path) return r;
    return std::nullopt;
  }

  std::mutex mu;
  std::map<std::string, StandInServer::Response> replies;
  std::unique_ptr<StandInServer> server =
      std::make_unique<StandInServer>([this](const StandInServer::Request& r) { return answer(r); });
  config::AppConfig config = config::build_app_config();
  FakeMainLoop loop;
  Recorder recorder;
  std::unique_ptr<WinHttpTransport> transport = std::make_unique<WinHttpTransport>(
      [this](std::function<void()> task) { loop.post(std::move(task)); }, recorder);
  HttpSessions sessions{config, *transport};
};

TEST_F(WinHttpTransportTest, TheReplyAsTheServerSentIt) {
  struct Case {
    const char* name;
    StandInServer::Response response;
    std::string status_text;
    bool in_pieces;  // the body trickles in and reaches the page as it arrives
  };
  const Case cases[] = {
      {"a streamed body",
       {200, {{"Content-Type", "text/event-stream"}}, "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", 0ms, 20ms},
       "OK",
       true},
      {"a redirect, not followed", {302, {{"Location", "/elsewhere"}}, "moved", 0ms, 0ms}, "Found", false},
      {"headers in their order, repeated and empty",
       {200, {{"X-B", "2"}, {"X-A", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}}, "", 0ms, 0ms},
       "OK",
       false},
      {"a large body", {200, {}, std::string(3 * HttpSessions::kMaxPiece / 2, 'z'), 0ms, 0ms}, "OK", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case/" + std::to_string(++n);
    reply(path, c.response);
    Answer head;
    auto rid = fetch(args(path), head);
    ASSERT_TRUE(head.ok()) << head.error();
    const OrderedJson& h = head.value->value();
    EXPECT_EQ(h["status"], c.response.status);
    EXPECT_EQ(h["statusText"], c.status_text);
    EXPECT_EQ(h["url"], server->base_url() + path);
    OrderedJson expected = OrderedJson::array();
    for (const auto& [name, value] : c.response.headers) expected.push_back({name, value});
    expected.push_back({"Content-Length", std::to_string(c.response.body.size())});
    EXPECT_EQ(h["headers"], expected);

    Body body = read_all(rid);
    EXPECT_EQ(body.error, "");
    EXPECT_EQ(body.bytes.size(), c.response.body.size());
    EXPECT_TRUE(body.bytes == c.response.body);
    auto kinds = recorder.of(rid);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "head");
    EXPECT_EQ(kinds.back(), "end");
    if (c.in_pieces) EXPECT_GT(recorder.count(rid, "data"), 1u);
  }
  // Each case was asked once: the redirect's target never.
  EXPECT_EQ(server->requests().size(), std::size(cases));
}

TEST_F(WinHttpTransportTest, TheRequestAsThePageBuiltIt) {
  struct Case {
    const char* name;
    std::string method;
    HeaderList headers;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"no body, no headers", "GET", {}, std::nullopt},
      {"a body without a Content-Type", "POST", {{"Origin", "qorva://localhost"}}, std::string("\x00\xff{}", 4)},
      {"headers in order, repeated and empty",
       "PUT",
       {{"X-Second", "2"}, {"Origin", "qorva://localhost"}, {"X-Empty", ""}, {"X-Second", "again"},
        {"Content-Type", "application/json"}},
       std::string(R"({"a":1})")},
      {"a method of the page's own", "PATCH", {{"X-Only", "1"}}, std::string("x")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/sent/" + std::to_string(++n) + "?q=1";
    reply(path, {204, {}, "", 0ms, 0ms});
    Json headers = Json::array();
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    Json extra{{"method", c.method}, {"headers", headers}};
    if (c.body) extra["body"] = {{"base64", base64_encode(*c.body)}};
    Answer head;
    auto rid = fetch(args(path, extra), head);
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(read_all(rid).error, "");

    auto r = received(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, c.method);
    // Besides what the transport must send (Host, the length, its agent and connection), the
    // page's headers exactly.
    HeaderList sent;
    for (const auto& h : r->headers) {
      std::string name = ascii_lower(h.name);
      if (name != "host" && name != "content-length" && name != "user-agent" && name != "connection")
        sent.emplace_back(h.name, h.value);
    }
    EXPECT_EQ(sent, c.headers);
    EXPECT_EQ(r->body, c.body.value_or(""));
  }
}

TEST_F(WinHttpTransportTest, FailuresAreTexts) {
  struct Case {
    const char* name;
    std::string url;
    StandInServer::Response response;
    std::optional<int> timeout_ms;
    bool head_arrives;
    std::string contains;
  };
  StandInServer::Response slow_head{200, {}, "late", 20s, 0ms};
  StandInServer::Response slow_body{200, {}, std::string(400, 'x'), 0ms, 50ms};
  const Case cases[] = {
      {"nothing listens", refused_origin() + "/x", {}, std::nullopt, false, "failed (WinHTTP error"},
      {"the head takes too long", server->base_url() + "/slow-head", slow_head, 300, false, "timed out"},
      {"the body takes too long", server->base_url() + "/slow-body", slow_body, 500, true, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(config::parse_http_url(c.url)->path, c.response);
    Json extra{{"url", c.url}};
    if (c.timeout_ms) extra["timeoutMs"] = *c.timeout_ms;
    Answer head;
    auto rid = fetch(args("", extra), head);
    if (!c.head_arrives) {
      EXPECT_NE(head.error().find(c.contains), std::string::npos) << head.error();
      continue;
    }
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_NE(read_all(rid).error.find(c.contains), std::string::npos);
  }
  EXPECT_EQ(sessions.open_exchanges(), 0u);
}

TEST_F(WinHttpTransportTest, CancelEndsThatExchangeOnly) {
  // A body that would trickle on for the whole run, and a head that never comes.
  reply("/endless", {200, {}, std::string(100'000, 'e'), 0ms, 20ms});
  reply("/short", {200, {}, "abcdefghij", 0ms, 30ms});
  reply("/never", {200, {}, "", 600s, 0ms});

  Answer endless_head, short_head;
  auto endless = fetch(args("/endless"), endless_head);
  auto other = fetch(args("/short"), short_head);
  ASSERT_TRUE(endless_head.ok() && short_head.ok());

  // During the body, with a read waiting: what has arrived is read until a read waits.
  Answer waiting, cancelled;
  for (;;) {
    waiting = Answer{};
    sessions.read(Json{{"rid", endless}}, waiting.reply());
    if (!waiting.value) break;
    ASSERT_TRUE(waiting.ok());
  }
  // A piece already on its way to the main thread when the cancel comes is not reported.
  ASSERT_TRUE(eventually([&] { return loop.pending() > 0; }));
  sessions.cancel(Json{{"rid", endless}}, cancelled.reply());
  EXPECT_EQ(waiting.error(), "aborted");
  const auto reported = recorder.of(endless);
  // The exchange is ended, not only forgotten: the connection closes under the trickling reply.
  EXPECT_TRUE(eventually([&] { return server->replies_cut_short() == 1; }));

  // Before the head.
  Answer never_head, never_cancelled;
  const std::uint64_t never = other + 1;  // the sessions number the exchanges in turn
  sessions.fetch(args("/never"), never_head.reply());
  ASSERT_TRUE(eventually([&] { return received("/never").has_value(); }));
  sessions.cancel(Json{{"rid", never}}, never_cancelled.reply());
  EXPECT_EQ(never_head.error(), "aborted");

  // The other exchange goes on to its end.
  Body rest = read_all(other);
  EXPECT_EQ(rest.error, "");
  EXPECT_EQ(rest.bytes, "abcdefghij");

  // The transport goes without waiting for what WinHTTP still holds (here the head that never
  // comes); ended on a thread of its own so that a wait shows as a failure, not a hang.
  std::atomic<bool> gone{false};
  std::thread ending([&] {
    transport.reset();
    gone = true;
  });
  EXPECT_TRUE(eventually([&] { return gone.load(); })) << "the transport waits for a cancelled exchange";
  server.reset();  // the waiting head ends with the server
  ending.join();
  loop.run_queued();
  EXPECT_EQ(recorder.of(endless), reported) << "reported after its cancel";
  EXPECT_TRUE(recorder.of(never).empty());
}

TEST_F(WinHttpTransportTest, ProgressQueuedWhenTheTransportEndsIsDropped) {
  reply("/endless", {200, {}, std::string(100'000, 'e'), 0ms, 5ms});
  Answer head;
  auto rid = fetch(args("/endless"), head);
  ASSERT_TRUE(head.ok());
  ASSERT_TRUE(eventually([&] {
    loop.run_queued();
    return recorder.count(rid, "data") > 0;
  }));
  // Pieces still on their way when the transport goes are never reported.
  ASSERT_TRUE(eventually([&] { return loop.pending() > 0; }));
  const auto reported = recorder.of(rid);
  transport.reset();
  loop.run_queued();
  EXPECT_EQ(recorder.of(rid), reported);
}

}  // namespace
