// The native REST client of qorva-desktop: the keep-alive, the automatic clock-out, the stop of
// the running task after it, and the token refresh. Every call is a blocking POST made on the
// watchdog thread; the web interface has its own client for everything the user does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "attendance_state.h"
#include "http_transport.h"
#include "qv/json.h"
#include "qv/result.h"

namespace qv::desktop {

inline constexpr std::chrono::milliseconds kRequestLimit{15'000};

// A copy of the auth context, owned by the call that made it, plus the bearer token to send.
struct RequestAuth {
  std::string apiBase;
  std::string accessToken;
  std::string refreshToken;
  std::string tenantId;
  std::string appVersion;
  std::optional<std::string> taskId;
  std::string token;
};

struct KeepAliveReply {
  std::optional<bool> clockedIn;
  std::optional<bool> ownedElsewhere;
  std::optional<std::uint64_t> idleSecondsSent;  // absent when the request body was {}
};

// A request refused with status 401.
struct Unauthorized {};

// One keep-alive request: a reply, a 401, or a failure text.
using KeepAlivePost = Result<std::variant<KeepAliveReply, Unauthorized>>;

struct ClockOutReply {
  enum class Kind { Closed, NotClockedIn, OwnedByOtherDevice, Unauthorized, Failed };
  Kind kind = Kind::Failed;
  std::string failure;  // the failure text when kind is Failed
};

// What the idle clock-out attempt and the watchdog need of the REST client; tests fake it.
class GuardApi {
 public:
  virtual ~GuardApi() = default;
  virtual Result<KeepAliveReply> keep_alive() = 0;
  virtual Result<RequestAuth> current_auth() = 0;
  // A new access token for the call that holds `auth`; when another refresh has replaced the
  // copy's refresh token meanwhile, from the pair held now.
  virtual Result<std::string> refresh_access_token(const RequestAuth& auth) = 0;
  virtual ClockOutReply post_clock_out(const RequestAuth& auth, const std::string& token,
                                       std::uint64_t idle) = 0;
  // Fails when the request failed or was refused (status 400 or above).
  virtual Status stop_running_task(const RequestAuth& auth, const std::string& token,
                                   const std::string& task_id) = 0;
};

// The service's answer to a refresh the page asked for, or the pair held here in the service's
// form (status 200).
struct PageRefreshReply {
  int status = 0;
  std::string body;
};

struct ApiSettings {
  // The origin under which the shell serves the embedded web interface (the page sends the
  // same as its Origin).
  std::string origin;
  std::chrono::milliseconds limit = kRequestLimit;
};

class ApiClient final : public GuardApi {
 public:
  ApiClient(HttpTransport& transport, ApiSettings settings);

  // POST to apiBase + path with Origin, x-tenant-id, x-app-source and x-agent-id, in that order.
  HttpRequest api_request(const RequestAuth& auth, std::string_view path) const;
  // api_request plus Authorization and x-app-version.
  HttpRequest authorized_request(const RequestAuth& auth, std::string_view path,
                                 const std::string& token) const;

  Result<RequestAuth> current_auth() override;
  // The native token refresh, one at a time with the page's. When a refresh made here has
  // replaced the copy's refresh token since the copy was taken, the pair held now is used: its
  // access token as it stands while it is good and is not the one the call had refused, else its
  // refresh token is sent (the service refuses a spent one). The result is stored while the
  // context still holds the refresh token that was sent.
  Result<std::string> refresh_access_token(const RequestAuth& auth) override;
  // The page's token refresh, made here under the same rule: when a refresh made here has
  // replaced the page's refresh token, the answer is the pair held here (refreshed first when
  // its access token has run out) and the service is not asked with the old token. Otherwise the
  // page's token is sent, and the result is stored here when the context still holds that token.
  // Fails only when no reply arrived.
  Result<PageRefreshReply> refresh_for_page(const RequestAuth& page);
  KeepAlivePost post_keep_alive(const RequestAuth& auth, const std::string& token);
  Result<KeepAliveReply> keep_alive() override;
  ClockOutReply post_clock_out(const RequestAuth& auth, const std::string& token,
                               std::uint64_t idle) override;
  Status stop_running_task(const RequestAuth& auth, const std::string& token,
                           const std::string& task_id) override;

 private:
  Result<HttpReply> post_refresh(const RequestAuth& auth);

  HttpTransport& transport_;
  ApiSettings settings_;
};

// The process-wide client on the platform's transport, with the configuration's own origin and
// the 15 s limit, created on first use.
ApiClient& http_client();

// ---- pure pieces of the client ----------------------------------------------------------

// Whether the JWT `token` can be sent at `now_s` (Unix seconds): its payload decodes as unpadded
// URL-safe Base64 to a JSON object whose integer `exp` lies more than 60 s ahead.
bool access_token_usable(std::string_view token, std::int64_t now_s);
// Strict unpadded URL-safe Base64 (no "=", "+" or "/", no stray bits in the last character).
std::optional<std::string> base64url_decode(std::string_view text);
// The parsed body of a reply below 400 whose `success` is the JSON value true, or the error.
Result<Json> check_api_envelope(const HttpReply& reply, std::string_view label);
// The first 300 characters of `text`.
std::string shorten_body(std::string_view text);
// The task id without a leading "project:", percent-encoded as one path segment.
std::string task_path_segment(std::string_view task_id);

}  // namespace qv::desktop
