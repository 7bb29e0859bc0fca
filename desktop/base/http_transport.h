// The blocking HTTP transport of the native REST client: one request in, its reply (or a failure
// description) out. Back ends: libcurl on Linux, WinHTTP on Windows. Both follow the same rules:
// a 3xx reply is handed back as it is (no redirect is followed), every request opens its own
// connection and closes it, the whole exchange (connection, sending, reading the reply) is bounded
// by the request's limit, and HTTPS verifies the server's certificate and host name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/result.h"

namespace qv::desktop {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "POST", …
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // nullopt: no body at all (and no Content-Type added)
  std::chrono::milliseconds limit{15'000};
};

struct HttpReply {
  int status = 0;
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The reply of any status, or a description of why none arrived (connection, TLS, time-out).
  virtual Result<HttpReply> send(const HttpRequest& request) = 0;
};

// The platform's transport (libcurl or WinHTTP).
std::unique_ptr<HttpTransport> make_system_http_transport();

}  // namespace qv::desktop
