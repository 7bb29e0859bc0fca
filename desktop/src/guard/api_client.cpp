#include "api_client.h"

#include <limits>
#include <mutex>

#include "app/agent_id.h"
#include "app_config.h"
#include "input_hooks.h"
#include "qv/base64.h"
#include "qv/log.h"
#include "qv/utf.h"

namespace qv::desktop {

namespace {

constexpr std::size_t kShortBodyChars = 300;
constexpr std::int64_t kTokenMarginSecs = 60;
constexpr std::string_view kProjectPrefix = "project:";

// `data` of a reply body; a missing one counts as null.
const Json& data_of(const Json& body) {
  static const Json null_value;
  if (!body.is_object()) return null_value;
  auto it = body.find("data");
  return it == body.end() ? null_value : *it;
}

struct RefreshedPair {
  std::string access;
  std::optional<std::string> refresh;  // absent when the reply carries none
};

// `data.accessToken` (required) and `data.refreshToken` (optional) of a refresh reply.
Result<RefreshedPair> read_refreshed_pair(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return err("refresh parse failed: " + parsed.error());
  const Json& data = data_of(*parsed);
  auto access = json_string(data, "accessToken");
  if (!access) return err("refresh response missing accessToken");
  auto refresh = json_string(data, "refreshToken");
  return RefreshedPair{*access, refresh};
}

HttpRequest with_json_body(HttpRequest request, std::string body) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

}  // namespace

// ---- pure pieces ---------------------------------------------------------------------------

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '=' || c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Padded again, the strict decoder refuses a tail of one symbol and stray bits in the last.
  if (standard.size() % 4 != 0) standard.append(4 - standard.size() % 4, '=');
  return base64_decode(standard);
}

bool access_token_usable(std::string_view token, std::int64_t now_s) {
  if (token.empty()) return false;
  auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view rest = token.substr(first_dot + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return false;
  auto claims = parse_json(*bytes);
  if (!claims.ok() || !claims->is_object()) return false;
  auto it = claims->find("exp");
  if (it == claims->end()) return false;
  std::int64_t exp = 0;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    exp = static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    exp = it->get<std::int64_t>();
  } else {
    return false;
  }
  // exp - now_s > 60, without overflowing for extreme values.
  if (now_s > 0 && exp < std::numeric_limits<std::int64_t>::min() + now_s) return false;
  return exp - now_s > kTokenMarginSecs;
}

Result<Json> check_api_envelope(const HttpReply& reply, std::string_view label) {
  auto body = parse_json(reply.body);
  if (!body.ok()) {
    return err(fmt::format("{} {}: not an API response ({})", label, reply.status, body.error()));
  }
  auto ok = json_bool(*body, "success");
  if (!ok || !*ok) {
    return err(fmt::format("{} {}: response without success:true", label, reply.status));
  }
  return std::move(body).value();
}

std::string shorten_body(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(take_scalars(text, kShortBodyChars));
  // A reply that is not UTF-8 is read the way a text decoder would: bad bytes become U+FFFD.
  std::u32string chars = utf8_to_utf32(text);
  if (chars.size() > kShortBodyChars) chars.resize(kShortBodyChars);
  return utf32_to_utf8(chars);
}

std::string task_path_segment(std::string_view task_id) {
  if (task_id.size() >= kProjectPrefix.size() && task_id.substr(0, kProjectPrefix.size()) ==
                                                     kProjectPrefix) {
    task_id.remove_prefix(kProjectPrefix.size());
  }
  // Only unreserved characters stay as they are ("." too is encoded, so that no id becomes a
  // dot segment): whatever the id holds, the path keeps one segment under /tasks/.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : task_id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// ---- the client ----------------------------------------------------------------------------

ApiClient::ApiClient(HttpTransport& transport, ApiSettings settings)
    : transport_(transport), settings_(std::move(settings)) {}

HttpRequest ApiClient::api_request(const RequestAuth& auth, std::string_view path) const {
  HttpRequest request;
  request.method = "POST";
  request.url = auth.apiBase + std::string(path);
  request.limit = settings_.limit;
  request.headers = {
      {"Origin", settings_.origin},
      {"x-tenant-id", auth.tenantId},
      {"x-app-source", "desktop"},
      {"x-agent-id", current_agent_id()},
  };
  return request;
}

HttpRequest ApiClient::authorized_request(const RequestAuth& auth, std::string_view path,
                                          const std::string& token) const {
  HttpRequest request = api_request(auth, path);
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.headers.push_back({"x-app-version", auth.appVersion});
  return request;
}

Result<RequestAuth> ApiClient::current_auth() {
  RequestAuth auth;
  {
    auto& shared = auth_context();
    std::lock_guard<std::mutex> hold(shared.lock);
    const AuthContext& ctx = shared.value;
    auth = RequestAuth{ctx.apiBase,    ctx.accessToken, ctx.refreshToken,
                       ctx.tenantId,   ctx.appVersion,  ctx.taskId};
  }
  if (auth.apiBase.empty() || auth.refreshToken.empty()) return err("no auth context yet");
  auto now_s = static_cast<std::int64_t>(guard_clock().unix_ms() / 1000);
  if (access_token_usable(auth.accessToken, now_s)) {
    auth.token = auth.accessToken;
    return auth;
  }
  auto fresh = refresh_access_token(auth);
  if (!fresh.ok()) return err(fresh.error());
  auth.token = std::move(fresh).value();
  return auth;
}

Result<HttpReply> ApiClient::post_refresh(const RequestAuth& auth) {
  OrderedJson body = {{"refreshToken", auth.refreshToken}};
  auto sent = transport_.send(with_json_body(api_request(auth, "/auth/refresh"), dump_json(body)));
  if (!sent.ok()) return err("refresh request failed: " + sent.error());
  return std::move(sent).value();
}

namespace {

// What a refresh made from a copy of the context should send once it holds the refresh lock.
struct RefreshTurn {
  std::string send;                   // the refresh token to send
  std::optional<std::string> access;  // set: the held pair is good, nothing needs to be sent
};

// Under the refresh lock. A copy whose refresh token a refresh made here has replaced since the
// copy was taken is older than the pair held: the service has spent that token. The held access
// token is then used as it stands while it is good and is not `spent` (the one the caller had
// refused or found run out); otherwise the held refresh token is sent.
RefreshTurn refresh_turn(SharedAuthContext& shared, const std::string& copy_refresh,
                         const std::string& spent) {
  std::lock_guard<std::mutex> hold(shared.lock);
  const AuthContext& ctx = shared.value;
  if (!replaced_here(shared, copy_refresh)) return {copy_refresh, std::nullopt};
  auto now_s = static_cast<std::int64_t>(guard_clock().unix_ms() / 1000);
  if (ctx.accessToken != spent && access_token_usable(ctx.accessToken, now_s))
    return {ctx.refreshToken, ctx.accessToken};
  return {ctx.refreshToken, std::nullopt};
}

}  // namespace

Result<std::string> ApiClient::refresh_access_token(const RequestAuth& auth) {
  auto& shared = auth_context();
  std::lock_guard<std::mutex> one_at_a_time(shared.refresh);
  RefreshTurn turn =
      refresh_turn(shared, auth.refreshToken, auth.token.empty() ? auth.accessToken : auth.token);
  if (turn.access) return *turn.access;
  RequestAuth send = auth;
  send.refreshToken = turn.send;
  auto sent = post_refresh(send);
  if (!sent.ok()) return err(sent.error());
  if (sent->status >= 400) {
    return err(fmt::format("refresh request failed: HTTP status {}", sent->status));
  }
  auto pair = read_refreshed_pair(sent->body);
  if (!pair.ok()) return err(pair.error());

  std::lock_guard<std::mutex> hold(shared.lock);
  if (shared.value.refreshToken != send.refreshToken) {
    // The context no longer carries the refresh token these tokens were issued for: the web
    // interface signed out, someone else signed in, or the page pushed tokens of its own
    // meanwhile. (A push of the same tokens again leaves the refresh token in place, and the
    // new tokens are stored.)
    log::info(kAutoClockoutTarget,
              "[auto_clockout] token refresh finished after the auth context changed — result "
              "dropped");
    return err("auth context changed during refresh");
  }
  store_refreshed_pair(shared, pair->access, pair->refresh);
  return pair->access;
}

Result<PageRefreshReply> ApiClient::refresh_for_page(const RequestAuth& page) {
  auto& shared = auth_context();
  std::lock_guard<std::mutex> one_at_a_time(shared.refresh);
  RefreshTurn turn = refresh_turn(shared, page.refreshToken, page.accessToken);
  if (turn.access) {
    // A refresh made here already replaced the page's token: the page gets the pair held here.
    OrderedJson data = {{"accessToken", *turn.access}, {"refreshToken", turn.send}};
    OrderedJson body = {{"success", true}, {"data", data}};
    return PageRefreshReply{200, dump_json(body)};
  }
  RequestAuth send = page;
  send.refreshToken = turn.send;
  auto sent = post_refresh(send);
  if (!sent.ok()) return err(sent.error());
  if (sent->status >= 200 && sent->status < 300) {
    if (auto pair = read_refreshed_pair(sent->body); pair.ok()) {
      std::lock_guard<std::mutex> hold(shared.lock);
      // Stored here only over the pair it was made from; otherwise the page's push stores it.
      if (shared.value.refreshToken == send.refreshToken)
        store_refreshed_pair(shared, pair->access, pair->refresh);
    }
  }
  return PageRefreshReply{sent->status, sent->body};
}

KeepAlivePost ApiClient::post_keep_alive(const RequestAuth& auth, const std::string& token) {
  std::optional<std::uint64_t> idle;
  OrderedJson body = OrderedJson::object();
  if (!genuine_input_seen.load()) {
    if (!genuine_input_note_logged.exchange(true)) {
      log::info(kAutoClockoutTarget,
                "[auto_clockout] no genuine input seen since launch — keep-alives omit "
                "idleSeconds (no presence claim, last-input floor untouched) until there is");
    }
  } else {
    idle = idle_to_report(idle_seconds()).seconds;
    body["idleSeconds"] = *idle;
  }

  auto sent = transport_.send(
      with_json_body(authorized_request(auth, "/attendance/me/keep-alive", token),
                     dump_json(body)));
  if (!sent.ok()) return err("keep-alive transport error: " + sent.error());
  const HttpReply& reply = *sent;
  if (reply.status == 401) return std::variant<KeepAliveReply, Unauthorized>(Unauthorized{});
  if (reply.status >= 400) {
    return err(fmt::format("keep-alive {}: {}", reply.status, shorten_body(reply.body)));
  }
  auto envelope = check_api_envelope(reply, "keep-alive");
  if (!envelope.ok()) return err(envelope.error());
  const Json& data = data_of(*envelope);
  return std::variant<KeepAliveReply, Unauthorized>(
      KeepAliveReply{json_bool(data, "clockedIn"), json_bool(data, "ownedElsewhere"), idle});
}

Result<KeepAliveReply> ApiClient::keep_alive() {
  auto auth = current_auth();
  if (!auth.ok()) return err(auth.error());
  for (int round = 0; round < 2; ++round) {
    auto posted = post_keep_alive(*auth, auth->token);
    if (!posted.ok()) return err(posted.error());
    if (auto* reply = std::get_if<KeepAliveReply>(&*posted)) return *reply;
    if (round == 1) break;
    auto fresh = refresh_access_token(*auth);
    if (!fresh.ok()) return err(fresh.error());
    auth->token = std::move(fresh).value();
  }
  return err("keep-alive unauthorized after refresh");
}

ClockOutReply ApiClient::post_clock_out(const RequestAuth& auth, const std::string& token,
                                        std::uint64_t idle) {
  using Kind = ClockOutReply::Kind;
  OrderedJson body = {{"idleSeconds", idle}, {"reason", "native_idle"}};
  auto sent = transport_.send(
      with_json_body(authorized_request(auth, "/attendance/me/clock-out", token),
                     dump_json(body)));
  if (!sent.ok()) return {Kind::Failed, "clock-out transport error: " + sent.error()};
  const HttpReply& reply = *sent;
  if (reply.status < 400) {
    auto envelope = check_api_envelope(reply, "clock-out");
    if (!envelope.ok()) return {Kind::Failed, envelope.error()};
    return {Kind::Closed, {}};
  }
  if (reply.status == 401) return {Kind::Unauthorized, {}};
  if (reply.status == 409 &&
      reply.body.find("SESSION_OWNED_BY_OTHER_DEVICE") != std::string::npos) {
    return {Kind::OwnedByOtherDevice, {}};
  }
  if (reply.body.find("Not clocked in") != std::string::npos) return {Kind::NotClockedIn, {}};
  return {Kind::Failed, fmt::format("clock-out {}: {}", reply.status, shorten_body(reply.body))};
}

Status ApiClient::stop_running_task(const RequestAuth& auth, const std::string& token,
                                    const std::string& task_id) {
  std::string path = "/tasks/" + task_path_segment(task_id) + "/time-entries/stop";
  auto sent = transport_.send(authorized_request(auth, path, token));
  if (!sent.ok()) return err("task stop transport error: " + sent.error());
  if (sent->status >= 400) {
    return err(fmt::format("task stop {}: {}", sent->status, shorten_body(sent->body)));
  }
  return {};
}

ApiClient& http_client() {
  static std::unique_ptr<HttpTransport> transport = make_system_http_transport();
  static ApiClient client(*transport, ApiSettings{config::build_app_config().app_origin()});
  return client;
}

}  // namespace qv::desktop
