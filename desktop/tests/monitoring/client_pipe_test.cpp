// The pipe client against the helper's own pipe server, run in this process on an endpoint of
// the test's own: ping, refusals and requests as the server decodes them, a busy helper, and
// (Linux) a server that does not run as the expected user.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "monitoring/helper_client.h"
#include "pipe/pipe_server.h"

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>

#include "qv/utf.h"
#else
#include <unistd.h>
#endif

namespace {

using namespace qv;
using namespace qv::desktop;
using helper::Request;
using helper::Response;
namespace fs = std::filesystem;

// What the server saw, and a gate that holds it inside a request while a test wants it busy.
struct ServerSide {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> requests;
  std::vector<std::pair<std::string, std::string>> updates;  // package bytes, signature
  bool hold = false;
  bool holding = false;
};

ServerSide& server() {
  static ServerSide* s = new ServerSide();
  return *s;
}

#ifdef _WIN32
// The SID of the user this test runs as.
std::string own_account() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  std::string out;
  LPWSTR text = nullptr;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = qv::from_wide(text);
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}
#endif

HelperEndpoint start_server() {
  helper::ServeHandlers h;
  h.handle_request = [](const Request& r, helper::ClientProcess&) {
    ServerSide& s = server();
    std::unique_lock lock(s.mu);
    s.requests.push_back(r);
    if (s.hold) {
      s.holding = true;
      s.cv.notify_all();
      s.cv.wait(lock, [&] { return !s.hold; });
      s.holding = false;
    }
    if (auto* k = r.get<Request::Kill>(); k && k->pid == 4)
      return Response::failure("refusing to terminate protected process 'System'");
    if (auto* k = r.get<Request::Kill>(); k && k->pid == 5) return Response{false, std::nullopt};
    return Response::success();
  };
  h.accept_update = [](const std::function<qv::Result<std::string>()>& read,
                       std::string signature, helper::ClientProcess&) {
    auto package = read();
    if (!package) return Response::failure(package.error());
    ServerSide& s = server();
    std::lock_guard lock(s.mu);
    s.updates.emplace_back(std::move(*package), std::move(signature));
    return Response::success();
  };
  h.log = [](std::string_view) {};
  h.exit_process = [](int code) { std::_Exit(code); };

  HelperEndpoint e;
#ifdef _WIN32
  e.address = "\\\\.\\pipe\\qorva_helper_client_test_" + std::to_string(std::random_device{}());
  e.server_account = own_account();
#else
  fs::path dir = fs::temp_directory_path() / ("qv-client-pipe-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  e.address = (dir / "qorva" / "qorva_helper").string();
  e.server_uid = static_cast<std::uint32_t>(::getuid());
#endif
  std::thread([address = e.address, h] { helper::serve_pipe_at(address, h); }).detach();
  return e;
}

const HelperEndpoint& endpoint() {
  static const HelperEndpoint e = start_server();
  return e;
}

HelperReply call(const Request& r) {
  const HelperEndpoint& e = endpoint();
  // The server makes its endpoint again after every connection: try until it is back.
  for (int i = 0; i < 500; ++i) {
    HelperReply reply = helper_exchange([&](HelperDeadline d) { return connect_helper(e, d); }, r);
    if (reply) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(ClientPipe, RoundTrips) {
  struct Case {
    Request request;
    HelperOutcome::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {kPingRequest, HelperOutcome::Kind::Done, ""},
      {Request{Request::Kill{4}}, HelperOutcome::Kind::Refused, "refusing to terminate protected process 'System'"},
      {Request{Request::Kill{5}}, HelperOutcome::Kind::Refused, "helper request failed"},
      {Request{Request::Kill{0}}, HelperOutcome::Kind::Done, ""},
      {Request{Request::WriteHosts{{}}}, HelperOutcome::Kind::Done, ""},
      {Request{Request::WriteHosts{{"HTTPS://A.test/x", "a.test", " é.test\t", "\"q\\\n"}}},
       HelperOutcome::Kind::Done, ""},
  };
  for (const Case& c : cases) {
    server().requests.clear();
    HelperOutcome o = outcome_of(call(c.request));
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
    // The server decoded exactly what was sent (the ping has no handler call).
    std::lock_guard lock(server().mu);
    if (c.request.op() != helper::Op::Ping) EXPECT_EQ(server().requests, std::vector<Request>{c.request});
  }
}

TEST(ClientPipe, InstallUpdatePathReachesTheServer) {
  fs::path dir = fs::temp_directory_path() / ("qv-client-pkg-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  fs::path package = dir / "qorva-update-1.0.27.pkg";
  {
    std::FILE* f = std::fopen(package.string().c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("PACKAGE", f);
    std::fclose(f);
  }
  server().updates.clear();
  HelperReply reply = call(Request{Request::InstallUpdate{package.string(), "c2ln"}});
  ASSERT_TRUE(reply);
#ifndef _WIN32
  // Taking a client's ids needs root: a server that does not run as root refuses.
  if (::geteuid() != 0) {
    EXPECT_EQ(*reply, Response::failure("cannot impersonate the requesting process"));
    fs::remove_all(dir);
    return;
  }
#endif
  // The server read the file as this client and handed it on with the signature.
  EXPECT_EQ(*reply, Response::success());
  ASSERT_EQ(server().updates.size(), 1u);
  EXPECT_EQ(server().updates[0], (std::pair<std::string, std::string>{"PACKAGE", "c2ln"}));
  fs::remove_all(dir);
}

TEST(ClientPipe, BusyHelperIsWaitedFor) {
  ASSERT_TRUE(call(kPingRequest));
  std::thread first;
  {
    std::unique_lock lock(server().mu);
    server().hold = true;
  }
  first = std::thread([] { EXPECT_TRUE(call(Request{Request::Kill{1}})); });
  {
    std::unique_lock lock(server().mu);
    server().cv.wait(lock, [] { return server().holding; });
  }
  // While the server is inside a request, the next client waits for its turn and is answered:
  // a busy helper is not a missing one.
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(server().mu);
      server().hold = false;
    }
    server().cv.notify_all();
  });
  EXPECT_EQ(helper_exchange([](HelperDeadline d) { return connect_helper(endpoint(), d); }, kPingRequest),
            HelperReply(Response::success()));
  release.join();
  first.join();
}

// A helper that takes the request and never answers holds the caller only until the exchange's
// deadline; then the exchange is no reply.
TEST(ClientPipe, AHelperThatNeverAnswersIsNoReplyAtTheDeadline) {
  ASSERT_TRUE(call(kPingRequest));
  {
    std::unique_lock lock(server().mu);
    server().hold = true;
  }
  HelperReply reply = helper_exchange(
      [](HelperDeadline d) { return connect_helper(endpoint(), d); }, Request{Request::Kill{1}},
      std::chrono::milliseconds(500));
  bool held;
  {
    std::lock_guard lock(server().mu);
    held = server().holding;
    server().hold = false;
  }
  server().cv.notify_all();
  EXPECT_TRUE(held) << "the request did not reach the helper";
  EXPECT_FALSE(reply);
  ASSERT_TRUE(call(kPingRequest));
}

TEST(ClientPipe, NoServerIsUnavailable) {
  HelperEndpoint nowhere = endpoint();
  nowhere.address += "_absent";
  EXPECT_FALSE(helper_exchange([&](HelperDeadline d) { return connect_helper(nowhere, d); }, kPingRequest));
}

TEST(ClientPipe, ServerOfAnotherUserGetsNothing) {
  ASSERT_TRUE(call(kPingRequest));
  server().requests.clear();
  HelperEndpoint impostor = endpoint();
#ifdef _WIN32
  // The test's server does not run as LocalSystem, the helper's account.
  ASSERT_FALSE(impostor.server_account.empty());
  impostor.server_account = "S-1-5-18";
#else
  impostor.server_uid += 1;
  for (int i = 0; i < 500 && !fs::exists(impostor.address); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(impostor.address));
#endif
  EXPECT_FALSE(helper_exchange([&](HelperDeadline d) { return connect_helper(impostor, d); },
                               Request{Request::Kill{9}}));
  // The real client refused the socket before writing: the server never saw the request.
  ASSERT_TRUE(call(kPingRequest));
  std::lock_guard lock(server().mu);
  EXPECT_TRUE(server().requests.empty());
}

}  // namespace
