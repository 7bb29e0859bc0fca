// The page's HTTP client (`shell|http_fetch`, `shell|http_read`, `shell|http_cancel`): requests
// only to the allow-list's origins, any header (Origin too), text or byte bodies, the reply's head
// as soon as it arrives and its body piece by piece, and abort. HttpSessions keeps the exchanges
// and runs on the main thread; the transport (libcurl on a worker thread) reports back through
// it, carried to the main thread by the shell.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_config.h"
#include "invocation.h"
#include "qv/json.h"
#include "qv/result.h"

namespace qv::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string url;  // canonical form of an allowed URL
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_ms;
};

struct ResponseHead {
  int status = 0;
  std::string status_text;
  std::string url;
  HeaderList headers;
};

// Reads the arguments of `shell|http_fetch`; a URL off the allow-list fails with
// "url not allowed on the configured scope: {url}".
Result<FetchRequest> parse_fetch_args(const config::AppConfig& config, const Json& args);

// Where the transport reports an exchange's progress (always on the main thread).
class HttpEvents {
 public:
  virtual ~HttpEvents() = default;
  virtual void on_head(std::uint64_t rid, ResponseHead head) = 0;
  virtual void on_data(std::uint64_t rid, std::string bytes) = 0;
  // The exchange ended: success, or the transport's error text.
  virtual void on_end(std::uint64_t rid, Status status) = 0;
};

class HttpTransportPort {
 public:
  virtual ~HttpTransportPort() = default;
  virtual void start(std::uint64_t rid, FetchRequest request) = 0;
  virtual void cancel(std::uint64_t rid) = 0;
};

class HttpSessions final : public HttpEvents {
 public:
  // Pieces handed to one http_read at most.
  static constexpr std::size_t kMaxPiece = 1 << 20;

  HttpSessions(const config::AppConfig& config, HttpTransportPort& transport);

  void fetch(const Json& args, desktop::CommandReply reply);
  void read(const Json& args, desktop::CommandReply reply);
  void cancel(const Json& args, desktop::CommandReply reply);

  void on_head(std::uint64_t rid, ResponseHead head) override;
  void on_data(std::uint64_t rid, std::string bytes) override;
  void on_end(std::uint64_t rid, Status status) override;

  // Ends every exchange (the page that started them is gone); what waits rejects with "aborted".
  void cancel_all();

  std::size_t open_exchanges() const { return sessions_.size(); }

 private:
  struct Session {
    desktop::CommandReply pending_fetch;
    desktop::CommandReply pending_read;
    std::deque<std::string> pieces;
    bool head_sent = false;
    bool ended = false;
    std::optional<std::string> error;
  };
  void serve_read(std::uint64_t rid, Session& s);

  const config::AppConfig& config_;
  HttpTransportPort& transport_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Session> sessions_;
};

OrderedJson head_json(std::uint64_t rid, const ResponseHead& head);

}  // namespace qv::shell
