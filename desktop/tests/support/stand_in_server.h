// A small HTTP/1.1 server on the loopback interface, run inside the test process, standing in for
// the service's REST API. Each connection is served on its own thread and may carry several
// requests (the server never closes a connection first, so a client that reuses connections
// could); every request is recorded with its headers in the order they arrived and the
// connection it came on. Plain sockets: works on Linux and under Wine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::desktop::testing {

class StandInServer {
 public:
  struct Header {
    std::string name;
    std::string value;
  };
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<Header> headers;
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // The value of the first header named `name` (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The header names in arrival order.
    std::vector<std::string> header_names() const;
  };
  struct Response {
    int status = 200;
    std::vector<Header> headers;  // besides Content-Length, which is always sent
    std::string body;
    // Held back this long before the reply (the wait ends early when the server stops).
    std::chrono::milliseconds delay{0};
    // When set, the body follows the head one byte at a time, this long apart.
    std::chrono::milliseconds byte_delay{0};
  };
  using Handler = std::function<Response(const Request&)>;

  explicit StandInServer(Handler handler);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const;
  // Replies the client did not take whole: it closed the connection while they were sent.
  int replies_cut_short() const { return cut_short_.load(); }
  // Replaces the handler for the following requests.
  void set_handler(Handler handler);

  // A JSON reply with the given status.
  static Response json(int status, std::string body);

 private:
  void accept_loop();
  void serve(std::intptr_t socket, int connection);
  bool wait_or_stop(std::chrono::milliseconds delay);

  std::intptr_t listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> cut_short_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::intptr_t> open_sockets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qv::desktop::testing
