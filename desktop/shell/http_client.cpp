/*
 * Carries the page's HTTP exchanges from checked arguments to a fully read body. `fetch` opens a
 * session and hands the request to the transport; the transport's events fill that session, and
 * `read` empties it piece by piece. Whichever comes first waits for the other: body bytes queue
 * until a read asks for them, and a read with nothing to take is parked until bytes or the end
 * arrive. A session leaves the map when its end is reported to the page or when it is cancelled,
 * and events for an unknown rid are ignored.
 */
#include "http_client.h"

#include <fmt/format.h>

#include "qv/base64.h"

namespace qv::shell {
namespace {

// Accepts the characters HTTP allows in a method or header name. A space, colon or line break
// fails, so neither can spill into the rest of the request.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Header values may not carry line breaks or NUL: they would start a header of their own.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// A non-negative whole number, however the JSON reader typed it.
std::optional<std::uint64_t> whole_number(const Json& args, std::string_view key) {
  if (auto u = json_u64(args, key)) return u;
  auto it = args.is_object() ? args.find(key) : args.end();
  // Covers a whole number stored as signed. The sign is tested before the cast, which would turn
  // -1 into a huge unsigned value.
  if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> rid_of(const Json& args) { return whole_number(args, "rid"); }

}  // namespace

// Stops at the first bad argument, so nothing is sent for a half-valid request. Absent and null
// mean the same for headers, body and timeoutMs.
Result<FetchRequest> parse_fetch_args(const config::AppConfig& config, const Json& args) {
  auto url_text = json_string(args, "url");
  if (!url_text) return err("http_fetch: url must be a string");
  auto url = config::parse_http_url(*url_text);
  // A URL that does not parse, one with user info and one off the allow-list get the same error
  // text.
  if (!url || url->has_userinfo || !config::http_url_allowed(config, *url_text))
    return err("url not allowed on the configured scope: " + *url_text);
  FetchRequest req;
  req.url = url->canonical();
  req.method = json_string(args, "method").value_or("GET");
  if (!is_token(req.method)) return err("http_fetch: invalid method " + req.method);
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return err("http_fetch: headers must be a list of [name, value]");
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return err("http_fetch: headers must be a list of [name, value]");
      std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      if (!is_token(name)) return err("http_fetch: invalid header name " + name);
      if (!is_header_value(value)) return err("http_fetch: invalid value of header " + name);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto it = args.find("body"); it != args.end() && !it->is_null()) {
    // `text` wins when both forms are given. An empty text still sets a body, which differs from
    // having none.
    if (auto text = json_string(*it, "text")) {
      req.body = *text;
    } else if (auto b64 = json_string(*it, "base64")) {
      auto bytes = base64_decode(*b64);
      if (!bytes) return err("http_fetch: body.base64 is not valid Base64");
      req.body = std::move(*bytes);
    } else {
      return err("http_fetch: body must be null, {text} or {base64}");
    }
  }
  if (auto it = args.find("timeoutMs"); it != args.end() && !it->is_null()) {
    auto ms = whole_number(args, "timeoutMs");
    if (!ms) return err("http_fetch: timeoutMs must be a whole number of milliseconds");
    // 0 leaves the timeout unset, just like leaving timeoutMs out.
    if (*ms > 0) req.timeout_ms = ms;
  }
  return req;
}

OrderedJson head_json(std::uint64_t rid, const ResponseHead& head) {
  OrderedJson headers = OrderedJson::array();
  // Pairs in a list, not an object, so that a header sent twice appears twice and the order is
  // kept.
  for (const auto& [k, v] : head.headers) headers.push_back({k, v});
  return OrderedJson{{"rid", rid},
                     {"status", head.status},
                     {"statusText", head.status_text},
                     {"url", head.url},
                     {"headers", headers}};
}

HttpSessions::HttpSessions(const config::AppConfig& config, HttpTransportPort& transport)
    : config_(config), transport_(transport) {}

void HttpSessions::fetch(const Json& args, desktop::CommandReply reply) {
  auto req = parse_fetch_args(config_, args);
  if (!req) {
    reply(err(req.error()));
    return;
  }
  std::uint64_t rid = next_rid_++;
  // The session must exist before the transport starts, or an event reported straight away would
  // find no rid and be lost. The reply waits here until `on_head`, `on_end` or a cancel answers
  // it.
  sessions_[rid].pending_fetch = std::move(reply);
  transport_.start(rid, std::move(*req));
}

void HttpSessions::read(const Json& args, desktop::CommandReply reply) {
  auto rid = rid_of(args);
  auto it = rid ? sessions_.find(*rid) : sessions_.end();
  // The page may read only after the head has been delivered.
  if (it == sessions_.end() || !it->second.head_sent) {
    reply(err("http_read: no open response with that rid"));
    return;
  }
  if (it->second.pending_read) {
    reply(err("http_read: a read of that rid is already waiting"));
    return;
  }
  it->second.pending_read = std::move(reply);
  // Answers immediately if bytes are queued or the exchange has ended. It may erase the session,
  // so `it` must not be used afterwards.
  serve_read(*rid, it->second);
}

// An unknown or already finished rid is answered with null too, so cancelling twice does no harm.
void HttpSessions::cancel(const Json& args, desktop::CommandReply reply) {
  auto rid = rid_of(args);
  if (rid) {
    if (auto it = sessions_.find(*rid); it != sessions_.end()) {
      // Moved out and erased before anything is called, so an event the transport still reports
      // for this rid, or a call made from a reply, finds no session.
      Session s = std::move(it->second);
      sessions_.erase(it);
      if (!s.ended) transport_.cancel(*rid);
      if (s.pending_fetch) s.pending_fetch(err("aborted"));
      if (s.pending_read) s.pending_read(err("aborted"));
    }
  }
  reply(OrderedJson(nullptr));
}

void HttpSessions::cancel_all() {
  std::vector<std::uint64_t> rids;
  // `cancel` erases from the map, which would break a loop running over it, so the rids are
  // collected first.
  for (const auto& [rid, s] : sessions_) rids.push_back(rid);
  for (auto rid : rids) cancel(Json{{"rid", rid}}, [](Result<OrderedJson>) {});
}

// Queued bytes go out before the end or an error is told, so the page gets what arrived before a
// failure.
void HttpSessions::serve_read(std::uint64_t rid, Session& s) {
  if (!s.pending_read) return;
  if (!s.pieces.empty()) {
    std::string piece;
    while (!s.pieces.empty() && piece.size() < kMaxPiece) {
      std::string& front = s.pieces.front();
      // Fills one answer up to 1048576 bytes, splitting a piece if need be: with 700000 and 500000
      // queued, the first read takes 700000 + 348576, and 151424 stay for the next.
      std::size_t take = std::min(front.size(), kMaxPiece - piece.size());
      piece.append(front, 0, take);
      if (take == front.size()) s.pieces.pop_front();
      else front.erase(0, take);
    }
    auto reply = std::move(s.pending_read);
    // Cleared before replying, so that a read issued from within the reply is not refused as a
    // second one.
    s.pending_read = nullptr;
    reply(OrderedJson{{"done", false}, {"base64", base64_encode(piece)}});
    return;
  }
  if (!s.ended) return;
  auto reply = std::move(s.pending_read);
  std::optional<std::string> error = s.error;
  // This destroys `s`; the reply and the error text were taken out beforehand for that reason.
  sessions_.erase(rid);
  if (error) reply(err(*error));
  else reply(OrderedJson{{"done", true}});
}

void HttpSessions::on_head(std::uint64_t rid, ResponseHead head) {
  auto it = sessions_.find(rid);
  // Only the first head counts; a later one for the same rid is dropped.
  if (it == sessions_.end() || it->second.head_sent) return;
  it->second.head_sent = true;
  auto reply = std::move(it->second.pending_fetch);
  it->second.pending_fetch = nullptr;
  if (reply) reply(head_json(rid, head));
}

void HttpSessions::on_data(std::uint64_t rid, std::string bytes) {
  auto it = sessions_.find(rid);
  // Empty pieces are not queued, so an answer with done false carries at least one byte.
  if (it == sessions_.end() || bytes.empty()) return;
  it->second.pieces.push_back(std::move(bytes));
  serve_read(rid, it->second);
}

void HttpSessions::on_end(std::uint64_t rid, Status status) {
  auto it = sessions_.find(rid);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  s.ended = true;
  if (!status.ok()) s.error = status.error();
  if (!s.head_sent) {
    // No reply head ever arrived: the fetch itself fails with the transport's text.
    auto reply = std::move(s.pending_fetch);
    // Copied before the erase below, which ends the life of `s`.
    std::string text = s.error.value_or("the connection closed before a reply arrived");
    sessions_.erase(it);
    if (reply) reply(err(text));
    return;
  }
  // With a head delivered, the session stays until a read has drained the queue and collected the
  // end; a read already waiting is answered now.
  serve_read(rid, s);
}

}  // namespace qv::shell
