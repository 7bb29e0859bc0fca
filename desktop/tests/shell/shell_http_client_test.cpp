// The page's HTTP client sessions over a fake transport: the allow-list before anything is sent,
// argument checks, the head, the streamed body, abort, and transport failures before and after
// the head.
#include <gtest/gtest.h>

#include <optional>

#include "http_client.h"
#include "qv/base64.h"
#include "support/command_answer.h"

namespace {

using namespace qv;
using namespace qv::shell;
using desktop::testing::Answer;

struct FakeTransport : HttpTransportPort {
  std::vector<std::pair<std::uint64_t, FetchRequest>> started;
  std::vector<std::uint64_t> cancelled;
  void start(std::uint64_t rid, FetchRequest r) override { started.emplace_back(rid, std::move(r)); }
  void cancel(std::uint64_t rid) override { cancelled.push_back(rid); }
};

class HttpClientTest : public ::testing::Test {
 protected:
  config::AppConfig config = config::build_app_config();
  FakeTransport transport;
  HttpSessions sessions{config, transport};

  Json fetch_args(std::string url) {
    return Json{{"url", url}, {"method", "POST"}, {"headers", Json::array({{"Origin", "qorva://localhost"}})},
                {"body", {{"text", "hi"}}}};
  }
  std::uint64_t open(Answer& fetched) {
    sessions.fetch(fetch_args("http://127.0.0.1:3005/api/v1/x"), fetched.reply());
    return transport.started.back().first;
  }
  Json rid(std::uint64_t r) { return Json{{"rid", r}}; }
};

TEST_F(HttpClientTest, RefusesBeforeSending) {
  struct Case {
    Json args;
    std::string contains;
  } cases[] = {
      {fetch_args("http://127.0.0.1:3006/"), "url not allowed on the configured scope: http://127.0.0.1:3006/"},
      {fetch_args("http://127.0.0.1:3005@evil.test/"), "url not allowed on the configured scope"},
      {Json{{"url", 5}}, "url must be a string"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"method", "GET X"}}, "invalid method"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"headers", Json::array({{"X-A", "1\r\nHost: evil"}})}}, "invalid value"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"headers", Json::array({{"Bad Name", "1"}})}}, "invalid header name"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"headers", Json{{"a", "b"}}}}, "list of [name, value]"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"body", {{"base64", "***"}}}}, "not valid Base64"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"body", "text"}}, "body must be"},
      {Json{{"url", "http://127.0.0.1:3005/"}, {"timeoutMs", -5}}, "timeoutMs"},
  };
  for (auto& c : cases) {
    Answer a;
    sessions.fetch(c.args, a.reply());
    EXPECT_NE(a.error().find(c.contains), std::string::npos) << c.args.dump() << " -> " << a.error();
  }
  EXPECT_TRUE(transport.started.empty());
}

TEST_F(HttpClientTest, PassesTheRequestAsThePageBuiltIt) {
  Answer a;
  sessions.fetch(Json{{"url", "HTTP://127.0.0.1:3005/up?x=1"}, {"method", "PUT"},
                      {"headers", Json::array({{"Origin", "qorva://localhost"}, {"X-Empty", ""}})},
                      {"body", {{"base64", base64_encode(std::string("\x00\xff", 2))}}},
                      {"timeoutMs", 30000}},
                 a.reply());
  ASSERT_EQ(transport.started.size(), 1u);
  const FetchRequest& r = transport.started[0].second;
  EXPECT_EQ(r.url, "http://127.0.0.1:3005/up?x=1");
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.headers, (HeaderList{{"Origin", "qorva://localhost"}, {"X-Empty", ""}}));
  EXPECT_EQ(r.body, std::string("\x00\xff", 2));
  EXPECT_EQ(r.timeout_ms, 30000u);
  EXPECT_FALSE(a.value) << "the fetch waits for the reply's head";
}

TEST_F(HttpClientTest, HeadThenStreamedBody) {
  Answer fetched;
  auto r = open(fetched);
  sessions.on_head(r, {200, "OK", "http://127.0.0.1:3005/api/v1/x", {{"Content-Type", "text/event-stream"}}});
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched.value->value(),
            (OrderedJson{{"rid", r}, {"status", 200}, {"statusText", "OK"}, {"url", "http://127.0.0.1:3005/api/v1/x"},
                         {"headers", OrderedJson::array({{"Content-Type", "text/event-stream"}})}}));

  sessions.on_data(r, "event: a\n");
  sessions.on_data(r, "data: 1\n\n");
  Answer first;
  sessions.read(rid(r), first.reply());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(base64_decode(first.value->value()["base64"].get<std::string>()), "event: a\ndata: 1\n\n");

  Answer waiting;
  sessions.read(rid(r), waiting.reply());
  EXPECT_FALSE(waiting.value) << "a read waits for the next piece";
  Answer second_reader;
  sessions.read(rid(r), second_reader.reply());
  EXPECT_NE(second_reader.error().find("already waiting"), std::string::npos);
  sessions.on_data(r, "x");
  ASSERT_TRUE(waiting.ok());

  sessions.on_end(r, {});
  Answer done;
  sessions.read(rid(r), done.reply());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value->value(), (OrderedJson{{"done", true}}));
  EXPECT_EQ(sessions.open_exchanges(), 0u);
}

TEST_F(HttpClientTest, LargeBodiesArriveInBoundedPieces) {
  Answer fetched;
  auto r = open(fetched);
  sessions.on_head(r, {200, "OK", "", {}});
  sessions.on_data(r, std::string(HttpSessions::kMaxPiece + 10, 'a'));
  sessions.on_end(r, {});
  std::size_t total = 0, reads = 0;
  for (;;) {
    Answer piece;
    sessions.read(rid(r), piece.reply());
    ASSERT_TRUE(piece.ok());
    if (piece.value->value()["done"].get<bool>()) break;
    auto bytes = base64_decode(piece.value->value()["base64"].get<std::string>());
    EXPECT_LE(bytes->size(), HttpSessions::kMaxPiece);
    total += bytes->size();
    ++reads;
  }
  EXPECT_EQ(total, HttpSessions::kMaxPiece + 10);
  EXPECT_EQ(reads, 2u);
}

TEST_F(HttpClientTest, CancelRejectsWhatWaitsWithAborted) {
  Answer fetched;
  auto r = open(fetched);
  Answer cancelled;
  sessions.cancel(rid(r), cancelled.reply());
  EXPECT_EQ(fetched.error(), "aborted");
  EXPECT_TRUE(cancelled.ok());
  EXPECT_EQ(transport.cancelled, std::vector<std::uint64_t>{r});

  Answer f2;
  auto r2 = open(f2);
  sessions.on_head(r2, {200, "OK", "", {}});
  Answer reading;
  sessions.read(rid(r2), reading.reply());
  Answer c2;
  sessions.cancel(rid(r2), c2.reply());
  EXPECT_EQ(reading.error(), "aborted");
  // Progress that was already on its way is dropped.
  sessions.on_data(r2, "late");
  sessions.on_end(r2, {});
  EXPECT_EQ(sessions.open_exchanges(), 0u);
  Answer unknown;
  sessions.cancel(rid(999), unknown.reply());
  EXPECT_TRUE(unknown.ok());
}

TEST_F(HttpClientTest, ANewPageEndsTheOldPagesExchanges) {
  Answer stream_head, pending;
  auto stream = open(stream_head);
  sessions.on_head(stream, {200, "OK", "", {{"Content-Type", "text/event-stream"}}});
  auto waiting = open(pending);
  Answer reading;
  sessions.read(rid(stream), reading.reply());
  sessions.cancel_all();
  EXPECT_EQ(reading.error(), "aborted");
  EXPECT_EQ(pending.error(), "aborted");
  EXPECT_EQ(transport.cancelled, (std::vector<std::uint64_t>{stream, waiting}));
  EXPECT_EQ(sessions.open_exchanges(), 0u);
}

TEST_F(HttpClientTest, TransportFailures) {
  Answer before;
  auto r = open(before);
  sessions.on_end(r, err("Couldn't connect to server"));
  EXPECT_EQ(before.error(), "Couldn't connect to server");

  Answer after;
  auto r2 = open(after);
  sessions.on_head(r2, {200, "OK", "", {}});
  sessions.on_data(r2, "partial");
  sessions.on_end(r2, err("Operation timed out"));
  Answer piece, failed;
  sessions.read(rid(r2), piece.reply());
  EXPECT_TRUE(piece.ok()) << "what arrived is still read first";
  sessions.read(rid(r2), failed.reply());
  EXPECT_EQ(failed.error(), "Operation timed out");
  EXPECT_EQ(sessions.open_exchanges(), 0u);
}

}  // namespace
