// The Linux pipe server on a real socket, in this process: modes of the socket and its folder,
// the client's pid, one client at a time, and reading a package with the client's own rights.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "pipe/pipe_server.h"
#include "support/child_process_linux.h"
#include "support/test_pipe_client.h"

namespace {

using namespace qv::helper;
using qv::helper::testing::Child;
using qv::helper::testing::exit_code;
using qv::helper::testing::pipe_exchange;
using qv::helper::testing::Pipe;
using qv::helper::testing::read_to_end_within;
using qv::helper::testing::read_within;
using qv::helper::testing::user_namespaces_missing;
using qv::helper::testing::TestPipeClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One server for the whole test program, on a socket of its own.
struct Server {
  fs::path dir = fs::temp_directory_path() / ("qv-pipe-test-" + std::to_string(::getpid()));
  std::string socket = (dir / "sock").string();
  std::mutex m;
  std::vector<std::pair<Request, std::uint32_t>> handled;
  std::vector<std::pair<std::string, std::uint32_t>> packages;
  std::vector<std::optional<std::string>> exes;  // the requester's executable, as each request saw it
  std::vector<long> fsuids;                      // the serving thread's file-system uid, likewise
  static constexpr std::uint64_t kThrowingPid = 666;  // a kill of it makes the handler throw

  Server() {
    ServeHandlers h;
    h.handle_request = [this](const Request& r, ClientProcess& requester) {
      std::lock_guard<std::mutex> lock(m);
      handled.emplace_back(r, requester.pid());
      exes.push_back(requester.image_path());
      fsuids.push_back(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
      if (const auto* k = r.get<Request::Kill>(); k && k->pid == kThrowingPid) throw std::bad_alloc();
      return Response::success();
    };
    h.accept_update = [this](const std::function<qv::Result<std::string>()>& read, std::string,
                             ClientProcess& requester) {
      auto package = read();
      if (!package) return Response::failure(package.error());
      std::lock_guard<std::mutex> lock(m);
      packages.emplace_back(std::move(*package), requester.pid());
      return Response::failure("checked elsewhere");
    };
    h.log = [](std::string_view) {};
    h.exit_process = [](int code) { std::_Exit(code); };
    std::thread([this, h] { serve_pipe_at(socket, h); }).detach();
  }

  static Server& get() {
    static Server* s = new Server();
    return *s;
  }
};

TEST(PipeSocket, AnswersPingAndNamesTheClientProcess) {
  Server& s = Server::get();
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"ping"})"), R"({"ok":true})");
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"kill","pid":5e0})"),
            R"({"ok":false,"error":"bad request"})");
  EXPECT_EQ(pipe_exchange(s.socket, "{\"op\":\"kill\",\"pid\":31}\r"), R"({"ok":true})");
  std::lock_guard<std::mutex> lock(s.m);
  ASSERT_FALSE(s.handled.empty());
  EXPECT_EQ(s.handled.back().first, (Request{Request::Kill{31}}));
  EXPECT_EQ(s.handled.back().second, static_cast<std::uint32_t>(::getpid()));
}

// The requester is the process that connected, held from then on: a copy that keeps the
// connection after that process has ended speaks for nobody.
TEST(PipeSocket, TheRequesterIsTheProcessThatConnected) {
  Server& s = Server::get();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  Pipe go, answered;
  ASSERT_TRUE(go.ok() && answered.ok());
  pid_t connecting = ::fork();
  if (connecting == 0) {
    auto client = TestPipeClient::connect(s.socket, 5s);
    if (!client) std::_Exit(3);
    if (::fork() == 0) {  // the copy: waits until the connecting process has gone, then asks
      char c;
      if (::read(go.read_end(), &c, 1) != 1) std::_Exit(4);
      client->send("{\"op\":\"kill\",\"pid\":32}\n");
      client->read_line();
      (void)!::write(answered.write_end(), "x", 1);
      std::_Exit(0);
    }
    std::_Exit(0);
  }
  ASSERT_GT(connecting, 0);
  ASSERT_EQ(exit_code(Child(connecting).wait(10s)), 0);
  ASSERT_EQ(::write(go.write_end(), "x", 1), 1);
  go.close_write();
  answered.close_write();
  ASSERT_TRUE(read_within(answered.read_end(), 20s, 1)) << "the copy was not answered";
  // Served after the copy's request.
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"kill","pid":33})"), R"({"ok":true})");
  std::lock_guard<std::mutex> lock(s.m);
  ASSERT_GE(s.handled.size(), 2u);
  ASSERT_EQ(s.handled[s.handled.size() - 2].first, (Request{Request::Kill{32}}));
  EXPECT_EQ(s.handled[s.handled.size() - 2].second, static_cast<std::uint32_t>(connecting));
  EXPECT_EQ(s.exes[s.exes.size() - 2], std::nullopt) << "a process that has ended named an executable";
  // A client that is still there is named by its own executable.
  EXPECT_EQ(s.exes.back(), std::string(self, static_cast<std::size_t>(n)));
}

// A handler that throws: the client gets an error, and the next request is served by the
// helper's own identity.
TEST(PipeSocket, AHandlerThatThrowsIsAnsweredAndTheServerGoesOn) {
  Server& s = Server::get();
  EXPECT_EQ(pipe_exchange(s.socket, "{\"op\":\"kill\",\"pid\":666}"),
            encode_response(Response::failure(std::string(kRequestFailedText))));
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"kill","pid":34})"), R"({"ok":true})");
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_EQ(s.handled.back().first, (Request{Request::Kill{34}}));
  EXPECT_EQ(s.fsuids.back(), static_cast<long>(::geteuid()));
}

TEST(PipeSocket, SocketIsOpenToAllAndItsFolderOnlyToItsOwner) {
  Server& s = Server::get();
  auto held = TestPipeClient::connect(s.socket, 5s);
  ASSERT_TRUE(held);
  held.reset();
  struct stat st {};
  for (int i = 0; i < 500 && ::stat(s.socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(::stat(s.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(s.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  if (::geteuid() == 0) EXPECT_EQ(st.st_uid, 0u);
}

TEST(PipeSocket, WhileOneClientIsServedTheSocketStaysAndTheNextWaitsItsTurn) {
  Server& s = Server::get();
  auto first = TestPipeClient::connect(s.socket, 5s);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(50ms);  // the server takes the first client and waits for its line
  // The name is held: the socket is there, and another client connects at once.
  struct stat st {};
  EXPECT_EQ(::stat(s.socket.c_str(), &st), 0);
  auto second = TestPipeClient::connect(s.socket, 0ms);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send("{\"op\":\"ping\"}\n"));
  ASSERT_TRUE(first->send("{\"op\":\"ping\"}\n"));
  EXPECT_EQ(first->read_line(), R"({"ok":true})");
  // Its turn comes once the first is done.
  EXPECT_EQ(second->read_line(), R"({"ok":true})");
}

// The lines of waiting clients are read side by side: a client that never completes its line
// keeps no other client waiting, and is dropped at its deadline.
TEST(PipeSocket, AHalfRequestKeepsNobodyWaiting) {
  Server& s = Server::get();
  auto half = TestPipeClient::connect(s.socket, 5s);
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->send(R"({"op":"write_hosts","dom)"));
  auto other = TestPipeClient::connect(s.socket, 5s);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(R"({"op":"kill","pid":35})" "\n"));
  EXPECT_EQ(other->read_line(), R"({"ok":true})");
  EXPECT_FALSE(half->closed_by_server()) << "the half request was not waited for";
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"ping"})"), R"({"ok":true})");
}

// Another account holding many silent connections: it keeps only its share of the slots being
// read (the rest are closed at once), the connections it keeps are still served, and a client of
// another account is answered within the app's wait for a busy helper (2 s).
TEST(PipeSocket, OneAccountsSilentCrowdKeepsOnlyItsShareAndNobodyElseWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Server& s = Server::get();
  constexpr int kCrowd = 100;
  Pipe report, go;
  ASSERT_TRUE(report.ok() && go.ok());
  pid_t pid = ::fork();
  if (pid == 0) {
    report.close_read();
    go.close_write();
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(9);
    std::vector<std::unique_ptr<TestPipeClient>> held;
    for (int i = 0; i < kCrowd; ++i)
      if (auto c = TestPipeClient::connect(s.socket, 2s)) held.push_back(std::move(c));
    // What the server keeps, once it has closed what it will not read.
    auto open = [&] {
      std::vector<TestPipeClient*> out;
      for (auto& c : held)
        if (!c->closed_by_server()) out.push_back(c.get());
      return out;
    };
    for (int i = 0; i < 250 && open().size() > kReadingSlotsPerAccount; ++i) std::this_thread::sleep_for(10ms);
    std::string said = std::to_string(held.size()) + " " + std::to_string(open().size()) + "\n";
    char c;
    if (::write(report.write_end(), said.data(), said.size()) < 0 || ::read(go.read_end(), &c, 1) != 1)
      std::_Exit(4);
    std::vector<TestPipeClient*> kept = open();
    std::string reply = "none";
    if (!kept.empty() && kept.front()->send("{\"op\":\"kill\",\"pid\":38}\n"))
      reply = kept.front()->read_line().value_or("no reply");
    (void)!::write(report.write_end(), reply.data(), reply.size());
    std::_Exit(0);
  }
  ASSERT_GT(pid, 0);
  Child crowd(pid);
  report.close_write();
  go.close_read();
  EXPECT_EQ(read_within(report.read_end(), 20s), std::to_string(kCrowd) + " " + std::to_string(kReadingSlotsPerAccount) + "\n")
      << "connections made, and those the server keeps";
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"kill","pid":39})", 2s), R"({"ok":true})")
      << "another account waited behind the crowd";
  (void)!::write(go.write_end(), "x", 1);
  EXPECT_EQ(read_within(report.read_end(), 20s), R"({"ok":true})") << "a connection within the crowd's share is served";
  EXPECT_EQ(exit_code(crowd.wait(20s)), 0);
}

// One account whose processes run as eight ids of user namespaces it owns (as its subordinate
// ids do), each holding eight silent connections: they all count against that one account, so it
// keeps only one share of the slots and another account is answered within the app's wait.
TEST(PipeSocket, AnAccountsUserNamespacesKeepOnlyItsOneShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to map ids into user namespaces";
  const uid_t owner = 65534;
  if (auto missing = user_namespaces_missing(owner)) GTEST_SKIP() << *missing;
  Server& s = Server::get();
  constexpr int kIds = 8, kEach = 8;
  // Every holder is forked before any of them connects: a fork while the server holds a
  // connection it is closing would keep that connection open in the child. A holder that fails
  // a step ends with that step's number, and with it its ends of the pipes the test reads.
  Pipe report, go, start;
  ASSERT_TRUE(report.ok() && go.ok() && start.ok());
  std::vector<Child> holders;
  for (int i = 0; i < kIds; ++i) {
    Pipe ready, mapped;
    ASSERT_TRUE(ready.ok() && mapped.ok());
    pid_t pid = ::fork();
    if (pid == 0) {
      report.close_read();
      go.close_write();
      start.close_write();
      ready.close_read();
      mapped.close_write();
      char c;
      if (::setgroups(0, nullptr) != 0 || ::setgid(owner) != 0 || ::setuid(owner) != 0) std::_Exit(10);
      if (::unshare(CLONE_NEWUSER) != 0) std::_Exit(11);
      if (::write(ready.write_end(), "x", 1) != 1 || ::read(mapped.read_end(), &c, 1) != 1) std::_Exit(12);
      if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) std::_Exit(13);
      if (::read(start.read_end(), &c, 1) != 1) std::_Exit(14);
      std::vector<std::unique_ptr<TestPipeClient>> held;
      for (int k = 0; k < kEach; ++k)
        if (auto client = TestPipeClient::connect(s.socket, 2s)) held.push_back(std::move(client));
      std::this_thread::sleep_for(500ms);  // what the server will not read, it closes at once
      int open = 0;
      for (auto& client : held) open += client->closed_by_server() ? 0 : 1;
      const char said = static_cast<char>('0' + open);
      if (::write(report.write_end(), &said, 1) != 1 || ::read(go.read_end(), &c, 1) < 0) std::_Exit(15);
      std::_Exit(0);
    }
    ASSERT_GT(pid, 0);
    holders.emplace_back(pid);
    ready.close_write();
    mapped.close_read();
    ASSERT_TRUE(read_within(ready.read_end(), 10s, 1))
        << "holder " << i << " ended before its namespace was made, with exit code "
        << exit_code(holders.back().wait(10s));
    // Namespace id 0 is, outside, one id of the account's own range.
    const std::string map = "0 " + std::to_string(300000 + i) + " 1\n";
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "setgroups") << "deny";
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "uid_map") << map;
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "gid_map") << map;
    ASSERT_EQ(::write(mapped.write_end(), "x", 1), 1);
  }
  report.close_write();
  go.close_read();
  start.close_read();
  ASSERT_EQ(::write(start.write_end(), std::string(kIds, 'x').data(), kIds), kIds);
  start.close_write();
  int kept = 0;
  for (int i = 0; i < kIds; ++i) {
    auto said = read_within(report.read_end(), 10s, 1);
    ASSERT_TRUE(said) << "a holder ended or went silent before it told what it kept (" << i << " told)";
    kept += (*said)[0] - '0';
  }
  EXPECT_EQ(kept, static_cast<int>(kReadingSlotsPerAccount)) << "connections of the account the server reads";
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"kill","pid":40})", 2s), R"({"ok":true})")
      << "another account waited behind the account's namespaces";
  go.close_write();
  for (Child& holder : holders) EXPECT_EQ(exit_code(holder.wait(10s)), 0);
}

// One helper for one endpoint: a second one started beside it does not take the socket away
// (it says so and waits); a socket left by a helper that has ended is replaced.
TEST(PipeSocket, ASecondHelperLeavesALiveOnesSocketAndAStaleOneIsReplaced) {
  Server& s = Server::get();
  ASSERT_EQ(pipe_exchange(s.socket, R"({"op":"ping"})"), R"({"ok":true})");
  struct stat before {};
  ASSERT_EQ(::stat(s.socket.c_str(), &before), 0);
  auto second_log = std::make_shared<std::vector<std::string>>();
  auto second_mutex = std::make_shared<std::mutex>();
  ServeHandlers second;
  second.handle_request = [](const Request&, ClientProcess&) { return Response::failure("the second helper"); };
  second.log = [second_log, second_mutex](std::string_view m) {
    std::lock_guard<std::mutex> lock(*second_mutex);
    second_log->emplace_back(m);
  };
  second.exit_process = [](int code) { std::_Exit(code); };
  std::thread([socket = s.socket, second] { serve_pipe_at(socket, second); }).detach();
  const std::string said = "pipe: listen on " + s.socket + " failed (another helper serves it)";
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(*second_mutex);
      if (!second_log->empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard<std::mutex> lock(*second_mutex);
    EXPECT_EQ(*second_log, std::vector<std::string>{said});
  }
  EXPECT_EQ(pipe_exchange(s.socket, R"({"op":"kill","pid":36})"), R"({"ok":true})");
  struct stat after {};
  ASSERT_EQ(::stat(s.socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was replaced";

  // A socket file left behind: bound, then its listener gone.
  const std::string stale = (s.dir / "stale" / "sock").string();
  fs::create_directories(s.dir / "stale");
  int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  stale.copy(addr.sun_path, stale.size());
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(left);
  ServeHandlers next = second;
  next.handle_request = [](const Request&, ClientProcess&) { return Response::success(); };
  std::thread([stale, next] { serve_pipe_at(stale, next); }).detach();
  EXPECT_EQ(pipe_exchange(stale, R"({"op":"kill","pid":37})", 10s), R"({"ok":true})");
}

TEST(PipeSocket, ServesARequestWhoseClientClosedWithoutALineFeed) {
  Server& s = Server::get();
  auto c = TestPipeClient::connect(s.socket, 5s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(R"({"op":"write_hosts","domains":["a.test"]})"));
  c->close_write();
  EXPECT_EQ(c->read_line(), R"({"ok":true})");
  std::lock_guard<std::mutex> lock(s.m);
  EXPECT_EQ(s.handled.back().first, (Request{Request::WriteHosts{{"a.test"}}}));
}

// Sends an install_update for `path` from a child process running as `uid`, and gives back
// the reply the child received.
std::string install_update_as(uid_t uid, const std::string& socket, const std::string& path) {
  Pipe out;
  if (!out.ok()) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    out.close_read();
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      std::_Exit(9);
    std::string line = R"({"op":"install_update","path":")" + path + R"(","signature":"s"})";
    auto reply = pipe_exchange(socket, line, 5s).value_or("no reply");
    (void)!::write(out.write_end(), reply.data(), reply.size());
    std::_Exit(0);
  }
  if (pid < 0) return "fork failed";
  Child child(pid);
  out.close_write();
  auto reply = read_to_end_within(out.read_end(), 30s).value_or("no reply within 30 s");
  const int code = exit_code(child.wait(10s));
  return code == 0 ? reply : "the child ended with exit code " + std::to_string(code);
}

std::string refused(const std::string& why) { return encode_response(Response::failure(why)); }

TEST(PipeSocket, ReadsThePackageWithTheClientsOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Server& s = Server::get();
  const uid_t nobody = 65534;
  fs::path secret = s.dir / "root-only.msi", open = s.dir / "readable.msi", fifo = s.dir / "fifo.msi";
  std::ofstream(secret) << "SECRET";
  std::ofstream(open) << "PACKAGE";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(open, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ::mkfifo(fifo.c_str(), 0666);

  struct Case {
    uid_t uid;
    fs::path path;
    std::string reply;
    std::optional<std::string> package;  // what reached the acceptance
  } cases[] = {
      // The helper could read it; the calling user may not.
      {nobody, secret,
       refused("read " + secret.string() + ": Permission denied (os error 13)"),
       std::nullopt},
      {nobody, open, refused("checked elsewhere"), "PACKAGE"},
      // Back to its own identity: the helper reads as root for a root client.
      {0, secret, refused("checked elsewhere"), "SECRET"},
      // A FIFO named as the package cannot hold the server.
      {nobody, fifo,
       refused("read " + fifo.string() + ": Invalid argument (os error 22)"),
       std::nullopt},
      {nobody, s.dir / "missing.msi",
       refused("read " + (s.dir / "missing.msi").string() + ": No such file or directory (os error 2)"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t before;
    {
      std::lock_guard<std::mutex> lock(s.m);
      before = s.packages.size();
    }
    EXPECT_EQ(install_update_as(c.uid, s.socket, c.path.string()), c.reply) << c.path;
    std::lock_guard<std::mutex> lock(s.m);
    if (c.package) {
      ASSERT_EQ(s.packages.size(), before + 1) << c.path;
      EXPECT_EQ(s.packages.back().first, *c.package);
    } else {
      EXPECT_EQ(s.packages.size(), before) << c.path;
    }
  }
}

}  // namespace
