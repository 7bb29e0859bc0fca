// The pipe server's portable logic on a scripted connection: gathering the request, serving it,
// reading a package as the client, and dropping clients that miss their deadline.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_server.h"
#include "service/service_control.h"
#include "support/fake_client.h"
#include "update/update_accept.h"

namespace {

using namespace qv::helper;

// What a scripted client's file access does and what was asked of it. It outlives the
// connection, as the server's reading thread may.
struct Script {
  bool impersonation_works = true;
  bool revert_works = true;
  qv::Result<std::uint64_t> size = std::uint64_t{3};
  qv::Result<std::string> content = std::string("MSI");
  std::size_t filler = 0;  // when set, the file holds this many bytes instead of `content`
  bool read_throws = false;
  // When set, the read waits until `release` is set (a slow share), after setting `reading`.
  bool read_blocks = false;
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, release = false;

  std::vector<std::string> events;  // impersonate / size / read(limit) / revert, in order
  void note(std::string e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(std::move(e));
  }
};

struct ScriptedAccess : ClientFileAccess {
  std::shared_ptr<Script> s;
  explicit ScriptedAccess(std::shared_ptr<Script> script) : s(std::move(script)) {}
  bool impersonate() override {
    s->note("impersonate");
    return s->impersonation_works;
  }
  qv::Result<std::uint64_t> file_size(const std::string& path) override {
    s->note("size " + path);
    return s->size;
  }
  qv::Result<std::string> read_file(const std::string& path, std::uint64_t limit) override {
    s->note("read " + path + " " + std::to_string(limit));
    if (s->read_throws) throw std::bad_alloc();
    if (s->read_blocks) {
      std::unique_lock<std::mutex> lock(s->m);
      s->reading = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->release; });
    }
    if (s->filler) return std::string(s->filler, 'm');
    return s->content;
  }
  bool revert() override {
    s->note("revert");
    return s->revert_works;
  }
};

// A client whose reads, identity and files are scripted, and which records what the server
// did with it.
struct ScriptedConnection : PipeConnection {
  std::deque<std::string> chunks;  // what successive reads deliver; then the client's end closes
  bool time_out_after_chunks = false;
  WriteResult write_result = WriteResult::Written;
  bool identified = true;
  qv::helper::testing::PidClient client{4242};
  std::shared_ptr<Script> script = std::make_shared<Script>();

  int reads = 0;
  std::vector<std::string> written;
  std::vector<std::string> asked;  // client / access, in order

  ReadResult read(char* buffer, std::size_t max) override {
    ++reads;
    if (chunks.empty()) return {0, time_out_after_chunks};
    std::string& c = chunks.front();
    std::size_t n = std::min(max, c.size());
    c.copy(buffer, n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return {n, false};
  }
  WriteResult write_reply(std::string_view bytes) override {
    written.emplace_back(bytes);
    return write_result;
  }
  ClientProcess* client_process() override {
    asked.push_back("client");
    return identified ? &client : nullptr;
  }
  std::shared_ptr<ClientFileAccess> client_file_access() override {
    asked.push_back("access");
    return std::make_shared<ScriptedAccess>(script);
  }
};

// Handlers that record what reaches them.
struct Recorder {
  std::vector<std::pair<Request, std::uint32_t>> handled;
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> updates;
  std::vector<std::string> log;
  std::vector<std::string> dropped;  // through the limited log of dropped clients
  std::vector<int> exits;
  bool handler_throws = false;
  std::mutex m_;

  ServeHandlers handlers() {
    ServeHandlers h;
    h.handle_request = [this](const Request& r, ClientProcess& requester) {
      handled.emplace_back(r, requester.pid());
      if (handler_throws) throw std::bad_alloc();
      return Response::success();
    };
    h.accept_update = [this](const std::function<qv::Result<std::string>()>& read,
                             std::string sig, ClientProcess& requester) {
      auto package = read();
      if (!package) return Response::failure(package.error());
      updates.emplace_back(std::move(*package), std::move(sig), requester.pid());
      return Response::failure("accepted elsewhere");
    };
    h.log = [this](std::string_view m) {
      std::lock_guard<std::mutex> lock(m_);
      log.emplace_back(m);
    };
    h.log_dropped_client = [this](std::string_view m) {
      std::lock_guard<std::mutex> lock(m_);
      dropped.emplace_back(m);
    };
    // Stands in for the end of the process (which does not return), which must not be followed
    // by a reply.
    h.exit_process = [this](int code) {
      std::lock_guard<std::mutex> lock(m_);
      exits.push_back(code);
    };
    return h;
  }
};

TEST(PipeRequestText, GathersBytesAndDecodesThemOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string want;
    int reads;
  } cases[] = {
      {"one read", {"{\"op\":\"ping\"}\n"}, "{\"op\":\"ping\"}\n", 1},
      // A character whose bytes fall into two reads stays whole.
      {"split character", {"{\"x\":\"\xc3", "\xa9\"}\n"}, "{\"x\":\"\xc3\xa9\"}\n", 2},
      {"split four-byte character", {"\xf0\x9f", "\x98", "\x80\n"}, "\xf0\x9f\x98\x80\n", 3},
      {"invalid bytes", {"a\xff" "b\xc3\n"}, "a\xef\xbf\xbd" "b\xef\xbf\xbd\n", 1},
      {"stops at the first line feed", {"a\nb", "never read"}, "a\nb", 1},
      {"client closes without a line feed", {"{\"op\":", "\"ping\"}"}, "{\"op\":\"ping\"}", 3},
      {"nothing at all", {}, "", 1},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn;
    conn.chunks.assign(c.chunks.begin(), c.chunks.end());
    auto text = read_request_text(conn);
    ASSERT_TRUE(text.has_value()) << c.what;
    EXPECT_EQ(*text, c.want) << c.what;
    EXPECT_EQ(conn.reads, c.reads) << c.what;
  }
}

TEST(PipeRequestText, StopsPastTheLimitAndOnTheDeadline) {
  ScriptedConnection big;
  big.chunks.assign(300, std::string(1024, 'x'));  // 300 KiB without a line feed
  auto text = read_request_text(big);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 257u * 1024u);  // the first read that went past 262,144 bytes
  EXPECT_EQ(big.reads, 257);

  ScriptedConnection slow;
  slow.chunks = {"{\"op\":\"pi"};
  slow.time_out_after_chunks = true;
  EXPECT_EQ(read_request_text(slow), std::nullopt);
}

TEST(PipeServe, AnswersBadRequestsPingAndDispatches) {
  struct Case {
    std::optional<std::string> line;
    Response want;
    bool dispatched;
  } cases[] = {
      {std::nullopt, Response::failure("bad request"), false},
      {"", Response::failure("bad request"), false},
      {R"({"op":"ping","op":"ping"})", Response::failure("bad request"), false},
      {R"({"op":"kill","pid":5e0})", Response::failure("bad request"), false},
      {R"({"op":"ping"} trailing)", Response::failure("bad request"), false},
      {R"({"op":"ping"})", Response::success(), false},
      {R"({"op":"kill","pid":42})", Response::success(), true},
      {R"({"op":"write_hosts","domains":["a.test"]})", Response::success(), true},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn;
    Recorder rec;
    Response got = serve_request(c.line, conn, rec.handlers());
    EXPECT_EQ(got, c.want) << c.line.value_or("(no line)");
    EXPECT_EQ(rec.handled.size(), c.dispatched ? 1u : 0u);
    if (c.dispatched) EXPECT_EQ(rec.handled[0].second, 4242u);
    if (!c.dispatched) EXPECT_TRUE(conn.asked.empty()) << "the sender is not examined";
  }

  ScriptedConnection anonymous;
  anonymous.identified = false;
  Recorder rec;
  EXPECT_EQ(serve_request(R"({"op":"kill","pid":42})", anonymous, rec.handlers()),
            Response::failure("cannot identify the requesting process"));
  EXPECT_EQ(serve_request(R"({"op":"ping"})", anonymous, rec.handlers()), Response::success());
  EXPECT_TRUE(rec.handled.empty());
}

TEST(PipeServe, ReadsThePackageAsTheClientAndAlwaysReverts) {
  const std::string line = R"({"op":"install_update","path":"C:\\t\\q.msi","signature":"c2ln"})";
  const std::string path = "C:\\t\\q.msi";
  const std::string read_event = "read " + path + " 536870913";
  struct Case {
    const char* what;
    bool impersonation_works;
    qv::Result<std::uint64_t> size;
    qv::Result<std::string> content;
    Response want;
    std::vector<std::string> events;
  } cases[] = {
      {"impersonation fails", false, std::uint64_t{3}, std::string("MSI"),
       Response::failure("cannot impersonate the requesting process"), {"impersonate"}},
      {"size unreadable", true, qv::err("Access is denied. (os error 5)"), std::string(),
       Response::failure("read " + path + ": Access is denied. (os error 5)"),
       {"impersonate", "size " + path, "revert"}},
      {"too large by its size", true, std::uint64_t{536870913}, std::string(),
       Response::failure(path + " is too large to be a release"),
       {"impersonate", "size " + path, "revert"}},
      {"content unreadable", true, std::uint64_t{3}, qv::err("The device is not ready. (os error 21)"),
       Response::failure("read " + path + ": The device is not ready. (os error 21)"),
       {"impersonate", "size " + path, read_event, "revert"}},
      // The file grew after its size was read: the read is bounded and still refused.
      {"grew since", true, std::uint64_t{3}, std::string(),
       Response::failure(path + " is too large to be a release"),
       {"impersonate", "size " + path, read_event, "revert"}},
      {"read", true, std::uint64_t{3}, std::string("MSI"), Response::failure("accepted elsewhere"),
       {"impersonate", "size " + path, read_event, "revert"}},
  };
  for (auto& c : cases) {
    ScriptedConnection conn;
    conn.script->impersonation_works = c.impersonation_works;
    conn.script->size = c.size;
    conn.script->content = c.content;
    if (std::string_view(c.what) == "grew since") conn.script->filler = 536870913;
    Recorder rec;
    EXPECT_EQ(serve_request(line, conn, rec.handlers()), c.want) << c.what;
    EXPECT_EQ(conn.script->events, c.events) << c.what;
    EXPECT_EQ(conn.asked, (std::vector<std::string>{"client", "access"})) << c.what;
    EXPECT_EQ(rec.updates.size(), c.want.error == "accepted elsewhere" ? 1u : 0u) << c.what;
  }

  // A package of exactly 512 MiB is handed over whole, with the signature and the client.
  ScriptedConnection exact;
  exact.script->size = std::uint64_t{536870912};
  exact.script->filler = 536870912;
  Recorder rec;
  serve_request(line, exact, rec.handlers());
  ASSERT_EQ(rec.updates.size(), 1u);
  EXPECT_EQ(std::get<0>(rec.updates[0]).size(), 536870912u);
  EXPECT_EQ(std::get<1>(rec.updates[0]), "c2ln");
  EXPECT_EQ(std::get<2>(rec.updates[0]), 4242u);
}

TEST(PipeServe, EndsTheProcessWhenItCannotRevert) {
  ScriptedConnection conn;
  conn.chunks = {R"({"op":"install_update","path":"p","signature":"s"})" "\n"};
  conn.script->revert_works = false;
  Recorder rec;
  serve_connection(conn, rec.handlers());
  EXPECT_EQ(rec.exits, std::vector<int>{1});
  ASSERT_EQ(rec.log.size(), 1u);
  EXPECT_TRUE(rec.log[0].starts_with("install_update: ")) << rec.log[0];
  EXPECT_TRUE(rec.log[0].ends_with("failed; exiting")) << rec.log[0];
  EXPECT_TRUE(conn.written.empty());
  EXPECT_TRUE(rec.updates.empty());
}

// A request that fails by an exception, in the handler or inside the read as the client: the
// client gets an error, the identity is given back, the failure is logged and the next request
// is served.
TEST(PipeServe, AnExceptionIsAnsweredAndTheServerGoesOn) {
  const std::string failed = "{\"ok\":false,\"error\":\"" + std::string(kRequestFailedText) + "\"}\n";
  struct Case {
    const char* what;
    std::string line;
    bool handler_throws, read_throws;
    std::string reply;
    std::vector<std::string> events;
  } cases[] = {
      {"the handler throws", R"({"op":"kill","pid":7})", true, false, failed, {}},
      {"the read as the client throws", R"({"op":"install_update","path":"p","signature":"s"})", false,
       true, "{\"ok\":false,\"error\":\"read p: std::bad_alloc\"}\n",
       {"impersonate", "size p", "read p 536870913", "revert"}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.handler_throws = c.handler_throws;
    ScriptedConnection conn;
    conn.chunks = {c.line + "\n"};
    conn.script->read_throws = c.read_throws;
    serve_connection(conn, rec.handlers());
    EXPECT_EQ(conn.written, std::vector<std::string>{c.reply}) << c.what;
    EXPECT_EQ(conn.script->events, c.events) << c.what;
    EXPECT_TRUE(rec.exits.empty()) << c.what;
    if (c.handler_throws) {
      ASSERT_EQ(rec.log.size(), 1u) << c.what;
      EXPECT_EQ(rec.log[0], "pipe: a request failed (std::bad_alloc)");
    }

    rec.handler_throws = false;
    ScriptedConnection next;
    next.chunks = {"{\"op\":\"kill\",\"pid\":8}\n"};
    serve_connection(next, rec.handlers());
    EXPECT_EQ(next.written, std::vector<std::string>{"{\"ok\":true}\n"}) << c.what;
  }
}

}  // namespace

namespace qv::helper {
namespace {

// The desktop app asking for an update whose package lies on a share that does not answer: the
// read runs without the installation guard, so Stop is still accepted while it hangs, and after
// the read's deadline the client gets its refusal and the pipe is free, though the read itself
// has not ended.
TEST(PipeServe, APackageReadThatHangsHoldsNeitherTheGuardNorThePipe) {
  reset_service_state_for_tests();
  AcceptPort port;
  port.open_requesting_process = [](ClientProcess& c) -> qv::Result<RequestingProcess> {
    return RequestingProcess{"app", ProcessHandle(), 1, c.pid()};
  };
  port.app_path = [] { return std::optional<std::string>("app"); };
  port.verify = [](std::string_view, std::string_view) { return qv::Status{}; };
  port.log = [](std::string_view) {};
  Recorder rec;
  ServeHandlers handlers = rec.handlers();
  handlers.accept_update = [&](const std::function<qv::Result<std::string>()>& read,
                               std::string sig, ClientProcess& requester) {
    return accept_update(read, std::move(sig), requester, port);
  };
  handlers.package_read_deadline = std::chrono::seconds(1);

  ScriptedConnection conn;
  conn.chunks = {R"({"op":"install_update","path":"/share/q.msi","signature":"s"})" "\n"};
  std::shared_ptr<Script> script = conn.script;
  script->read_blocks = true;
  std::thread server([&] { serve_connection(conn, handlers); });
  {
    std::unique_lock<std::mutex> lock(script->m);
    script->cv.wait(lock, [&] { return script->reading; });
  }
  EXPECT_FALSE(installing.load()) << "the guard is held during the read";
  StopSignal stop;
  EXPECT_EQ(control_handler(kControlStop, stop), kAnswerNoError) << "Stop is refused during the read";
  server.join();  // the deadline ends the wait, though the read still hangs
  EXPECT_EQ(conn.written,
            std::vector<std::string>{"{\"ok\":false,\"error\":\"read /share/q.msi: not read within 1 s\"}\n"});
  stopping.store(false);  // done with the Stop: what follows is about the hung read

  // While the hung read goes on, another package is refused at once; once it ends, the next
  // request reads again.
  ScriptedConnection second;
  second.chunks = {R"({"op":"install_update","path":"p","signature":"s"})" "\n"};
  serve_connection(second, handlers);
  EXPECT_EQ(second.written,
            std::vector<std::string>{"{\"ok\":false,\"error\":\"read p: an earlier package read has not ended yet\"}\n"});
  {
    std::lock_guard<std::mutex> lock(script->m);
    script->release = true;
  }
  script->cv.notify_all();
  for (;;) {  // the hung read gives the identity back when it ends
    {
      std::lock_guard<std::mutex> lock(script->m);
      if (!script->events.empty() && script->events.back() == "revert") break;
    }
    std::this_thread::yield();
  }
  reset_service_state_for_tests();
}

}  // namespace
}  // namespace qv::helper

namespace {

using namespace qv::helper;

// A client dropped for missing a deadline is told through the limited log, since any local
// account can cause that line at will; nothing else about it goes to the plain log.
TEST(PipeConnectionServe, RepliesOnceAndDropsLateClients) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool read_times_out;
    PipeConnection::WriteResult write_result;
    std::vector<std::string> written;
    std::vector<std::string> dropped;
    std::size_t handled;
  } cases[] = {
      {"served", {"{\"op\":\"kill\",\"pid\":7}\r\n{\"op\":\"ping\"}\n"}, false,
       PipeConnection::WriteResult::Written, {"{\"ok\":true}\n"}, {}, 1},
      // A request without a line feed whose client then closes its end is still carried out.
      {"no line feed", {"{\"op\":\"kill\",\"pid\":7}"}, false, PipeConnection::WriteResult::Failed,
       {"{\"ok\":true}\n"}, {}, 1},
      {"closes at once", {}, false, PipeConnection::WriteResult::Failed,
       {"{\"ok\":false,\"error\":\"bad request\"}\n"}, {}, 0},
      {"silent", {}, true, PipeConnection::WriteResult::Written, {},
       {dropped_silent_client_line()}, 0},
      {"half a request, then silent", {"{\"op\":\"kill\",\"pid\":7}"}, true,
       PipeConnection::WriteResult::Written, {},
       {dropped_silent_client_line()}, 0},
      {"does not read its reply", {"{\"op\":\"ping\"}\n"}, false,
       PipeConnection::WriteResult::TimedOut, {"{\"ok\":true}\n"},
       {"pipe: dropped a client that did not take its reply within 10 s"}, 0},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn;
    conn.chunks.assign(c.chunks.begin(), c.chunks.end());
    conn.time_out_after_chunks = c.read_times_out;
    conn.write_result = c.write_result;
    Recorder rec;
    serve_connection(conn, rec.handlers());
    EXPECT_EQ(conn.written, c.written) << c.what;
    EXPECT_EQ(rec.dropped, c.dropped) << c.what;
    EXPECT_EQ(rec.log, std::vector<std::string>{}) << c.what;
    EXPECT_EQ(rec.handled.size(), c.handled) << c.what;
  }
}

}  // namespace

namespace qv::helper {
namespace {

TEST(PipeFailureLog, FirstFailureThenAtMostOnceAMinute) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RepeatedFailureLog log;
  struct Step {
    seconds at;
    bool logged;
  } steps[] = {{seconds(0), true}, {seconds(0), false}, {seconds(1), false},
               {seconds(59), false}, {seconds(60), true}, {seconds(119), false},
               {seconds(120), true}};
  for (const Step& s : steps) EXPECT_EQ(log.due(t0 + s.at), s.logged) << s.at.count();
  log.clear();
  EXPECT_TRUE(log.due(t0 + seconds(121)));
}

}  // namespace
}  // namespace qv::helper
