// One `ping` exchange through the helper's real socket server (its listening loop, framing,
// reading, parsing and reply), from a client in the same process: connect, write the request
// line, read the reply line, close. A client that meets the moment between two listening
// sockets tries again; the retries are counted.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "pipe/pipe_server.h"

namespace {

std::string start_server() {
  static const std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("qv-pipe-bench-" + std::to_string(::getpid()));
    std::string p = (dir / "sock").string();
    qv::helper::ServeHandlers h;
    h.handle_request = [](const qv::helper::Request&, qv::helper::ClientProcess&) {
      return qv::helper::Response::success();
    };
    h.accept_update = [](const std::function<qv::Result<std::string>()>&, std::string,
                         qv::helper::ClientProcess&) {
      return qv::helper::Response::failure("no");
    };
    h.log = [](std::string_view) {};
    h.exit_process = [](int code) { std::_Exit(code); };
    std::thread([p, h] { qv::helper::serve_pipe_at(p, h); }).detach();
    return p;
  }();
  return path;
}

// One exchange; false when the reply was not the expected one.
bool ping(const sockaddr_un& addr, std::int64_t& retries) {
  int fd;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return false;
    ++retries;
  }
  static constexpr char kRequest[] = "{\"op\":\"ping\"}\n";
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  char buf[64];
  std::size_t got = 0;
  while (ok && got < sizeof buf) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (buf[got - 1] == '\n') break;
  }
  ::close(fd);
  return ok && std::string_view(buf, got) == "{\"ok\":true}\n";
}

void BM_PingRoundTrip(benchmark::State& state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  start_server().copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::int64_t retries = 0, failed = 0;
  for (int i = 0; i < 100; ++i) ping(addr, retries);  // the server is up and warm
  retries = 0;
  for (auto _ : state)
    if (!ping(addr, retries)) ++failed;
  state.counters["retries_per_ping"] =
      benchmark::Counter(static_cast<double>(retries), benchmark::Counter::kAvgIterations);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PingRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
