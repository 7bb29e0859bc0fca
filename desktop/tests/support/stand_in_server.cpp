/*
 * Runs a loopback HTTP server on plain sockets for tests. The constructor binds and starts the
 * accept thread, which registers each client socket and gives it a worker; the worker parses
 * requests, records them, asks the handler for a reply and sends it. One mutex guards the handler,
 * the recorded requests, the open sockets and the worker list, while the stop and cut-short values
 * are atomics. Destruction follows a fixed order: raise the stop flag, wake whatever blocks, join
 * the accept thread, then join the workers.
 */
#include "stand_in_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qv::desktop::testing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
void shutdown_socket(Socket s) { shutdown(s, SD_BOTH); }
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
void shutdown_socket(Socket s) { ::shutdown(s, SHUT_RDWR); }
#endif

// The class keeps sockets as intptr_t, so its header needs no platform socket include; this
// converts one back for the system calls.
Socket as_socket(std::intptr_t s) { return static_cast<Socket>(s); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// send may accept only part of the data: if it takes 4 of 10 bytes, the next round offers the 6
// from offset 4. False means the connection failed before everything was handed over.
bool send_all(Socket s, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    int n = ::send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> StandInServer::Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> StandInServer::Request::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

StandInServer::Response StandInServer::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

StandInServer::StandInServer(Handler handler) : handler_(std::move(handler)) {
#ifdef _WIN32
  static WinsockStartup startup;
#endif
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) throw std::runtime_error("stand-in server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 16) != 0) {
    close_socket(s);
    throw std::runtime_error("stand-in server: bind/listen failed");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = static_cast<std::intptr_t>(s);
  // Started last, because the accept thread reads listener_ without a lock, and a constructor that
  // throws must not leave a thread behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

StandInServer::~StandInServer() {
  stopping_ = true;
  {
    // The flag is set before this lock is taken, so a waiter in wait_or_stop either sees it or is
    // already waiting when notified. Sockets are only shut down here, which ends a blocked recv;
    // each worker closes its own.
    std::lock_guard lock(mu_);
    for (auto s : open_sockets_) shutdown_socket(as_socket(s));
  }
  stop_cv_.notify_all();
  // The accept thread may be blocked in accept, so a connection to the server's own port brings it
  // back to its stop check.
  Socket wake = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (wake != kNoSocket) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (wake != kNoSocket) close_socket(wake);
  close_socket(as_socket(listener_));
  // Joined outside the lock, since each worker takes mu_ on its way out. The accept thread has
  // ended by now, so no worker can be added.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string StandInServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<StandInServer::Request> StandInServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void StandInServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// True when the full delay passed, false when the server is stopping. The mutex is released during
// the wait.
bool StandInServer::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void StandInServer::accept_loop() {
  Socket listener = as_socket(listener_);
  int connections = 0;
  // A blocking accept: the destructor wakes it with a connection of its own.
  while (!stopping_) {
    Socket client = ::accept(listener, nullptr, nullptr);
    if (client == kNoSocket) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock: either the destructor finds this socket in open_sockets_, or
    // the stop is seen here and no worker starts.
    if (stopping_) {
      close_socket(client);
      break;
    }
    open_sockets_.push_back(static_cast<std::intptr_t>(client));
    int id = ++connections;
    workers_.emplace_back([this, client, id] { serve(static_cast<std::intptr_t>(client), id); });
  }
}

void StandInServer::serve(std::intptr_t raw, int connection) {
  Socket s = as_socket(raw);
  std::string buffer;
  char chunk[4096];
  auto fill = [&]() {
    int n = ::recv(s, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (!stopping_) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      Request request;
      request.connection = connection;
      std::string head = buffer.substr(0, head_end);
      // Bytes after the blank line stay in the buffer as the body or the start of the next
      // request.
      buffer.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // index 4.
      std::size_t sp1 = first.find(' ');
      std::size_t sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // Without header lines line_end is npos, and adding 2 would wrap round to 1, so parsing
      // starts at the end instead.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          request.headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
        }
        pos = end + 2;
      }
      std::size_t length = 0;
      if (auto cl = request.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
      while (buffer.size() < length) {
        if (!fill()) goto done;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      Handler handler;
      {
        // The handler is copied and then called unlocked, so it may itself use requests() or
        // set_handler(), and a slow one does not hold up other connections. The request is
        // recorded before the handler runs.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        handler = handler_;
      }
      Response response = handler(request);
      if (response.delay.count() > 0 && !wait_or_stop(response.delay)) goto done;
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        reason_phrase(response.status) + "\r\n";
      for (const auto& h : response.headers) out += h.name + ": " + h.value + "\r\n";
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
      if (response.byte_delay.count() == 0) {
        out += response.body;
        if (!send_all(s, out)) goto cut_short;
      } else {
        if (!send_all(s, out)) goto cut_short;
        // The head has already announced the full length. The wait precedes every byte, the first
        // included: 3 bytes at 10 ms take at least 30 ms.
        for (char c : response.body) {
          if (!wait_or_stop(response.byte_delay)) goto done;
          if (!send_all(s, std::string(1, c))) goto cut_short;
        }
      }
    }
  }
  goto done;
cut_short:
  // Stopping also shuts sockets down and makes sends fail, so only failures before the stop count.
  if (!stopping_) ++cut_short_;
done:
  // Closing and unregistering happen under one lock, so the destructor never shuts down a
  // descriptor that was already closed and perhaps reused. The last entry fills the gap, as order
  // does not matter.
  std::lock_guard lock(mu_);
  close_socket(s);
  for (auto& o : open_sockets_) {
    if (o == raw) {
      o = open_sockets_.back();
      open_sockets_.pop_back();
      break;
    }
  }
}

}  // namespace qv::desktop::testing
