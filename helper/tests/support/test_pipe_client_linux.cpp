/*
 * Speaks to the helper over a Unix stream socket. connect hands out a client only once its socket
 * is connected, so the other methods use the descriptor without checking it, and the destructor
 * closes it. Replies are gathered by read_line, which keeps nothing between calls.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qv/helper_protocol.h"
#include "test_pipe_client.h"

namespace qv::helper::testing {

struct TestPipeClient::Impl {
  int fd = -1;
};

std::string default_endpoint() { return std::string(kSocketPath); }

TestPipeClient::TestPipeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestPipeClient::~TestPipeClient() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<TestPipeClient> TestPipeClient::connect(const std::string& endpoint,
                                                        std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its ending zero: with the 108 bytes of sun_path on Linux, 107
  // characters is the longest accepted.
  if (endpoint.size() >= sizeof addr.sun_path) return nullptr;
  endpoint.copy(addr.sun_path, endpoint.size());
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Non-blocking, so that a full backlog fails at once with EAGAIN and the loop keeps to its
    // deadline.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Blocking from here on, like the desktop's client.
      ::fcntl(fd, F_SETFL, 0);
      auto impl = std::make_unique<Impl>();
      impl->fd = fd;
      return std::unique_ptr<TestPipeClient>(new TestPipeClient(std::move(impl)));
    }
    int e = errno;
    ::close(fd);
    // No socket file yet, no listener behind it, or a full backlog may pass; another error ends
    // the attempt.
    if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN) return nullptr;
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool TestPipeClient::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process rather than return false.
    ssize_t n = ::send(impl_->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool TestPipeClient::closed_by_server() {
  pollfd p{impl_->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // Peeking leaves a waiting reply byte for read_line; such a byte also makes the answer false.
  return ::recv(impl_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void TestPipeClient::close_write() { ::shutdown(impl_->fd, SHUT_WR); }

std::optional<std::string> TestPipeClient::read_line() {
  std::string text;
  char buf[1024];
  for (;;) {
    pollfd p{impl_->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kReplyLimit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) break;  // the limit for a reply: what came so far, or none
    ssize_t n = ::recv(impl_->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  if (text.empty()) return std::nullopt;
  // "ok\nmore" gives "ok", a lone line feed gives an empty string rather than none, and text cut
  // off before its line feed is returned whole.
  return text.substr(0, text.find('\n'));
}

}  // namespace qv::helper::testing
