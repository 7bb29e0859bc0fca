/*
 * Asks a release channel for metadata, decides by version number whether it offers something
 * newer, and fetches a package that is handed back only after its signature has verified. check()
 * produces the Release whose url and signature download() later uses; nothing else passes between
 * the two calls, so a Release may be kept for a while. Each network or parsing failure comes back
 * as an error text. The process-wide updater at the end is a shared pointer behind a mutex, so a
 * caller keeps its copy alive even when another thread replaces it.
 */
#include "updater.h"

#include <charconv>
#include <string_view>
#include <utility>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "qv/base64.h"
#include "qv/json.h"
#include "qv/minisign.h"

namespace qv::shell {
namespace {

// Limits handed to the transport with a request: 30 seconds for the metadata reply, 10 minutes for
// a whole package.
constexpr std::chrono::milliseconds kCheckLimit{30'000};
constexpr std::chrono::milliseconds kDownloadLimit{600'000};

// Splits at the dots and reads each piece as an unsigned decimal, so "1.0.26" gives {1, 0, 26}.
// One bad piece spoils the whole: "", "1..2", "1.0-beta" and a number beyond 64 bits all give
// nullopt.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view v) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? v.size() - start : dot - start);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit without an error, so "26b" would pass as 26;
    // comparing end with the end of the piece is what rejects it.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    // After a trailing dot, start equals v.size(), which substr still permits; the next round then
    // finds an empty piece and rejects the version.
    start = dot + 1;
  }
  return parts;
}

// Guards the pointer alone, not the calls made through it.
std::mutex g_updater_mu;
std::shared_ptr<Updater> g_updater;

}  // namespace

// Gives -1, 0 or 1 as a is older than, equal to or newer than b. Pieces compare as numbers from
// the left, so 1.0.9 comes before 1.0.10.
std::optional<int> compare_dotted_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a), pb = parse_version(b);
  if (!pa || !pb) return std::nullopt;
  // Missing pieces count as zero, so "1.2" equals "1.2.0". The second resize relies on the first
  // having already reached the longer length.
  pa->resize(std::max(pa->size(), pb->size()));
  pb->resize(pa->size());
  for (std::size_t i = 0; i < pa->size(); ++i)
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  return 0;
}

// Key and signature are wrapped twice, Base64 outside and minisign's text format inside. Each
// layer fails with its own message, so a bad configured key can be told from a bad release
// signature or a package that does not match.
Status verify_release_signature(std::string_view package, std::string_view signature_b64,
                                std::string_view pubkey_b64) {
  auto key_text = base64_decode(pubkey_b64);
  if (!key_text) return err("the updater's public key is not valid Base64");
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return err("the updater's public key: " + key.error());
  auto sig_text = base64_decode(signature_b64);
  if (!sig_text) return err("the release's signature is not valid Base64");
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return err("the release's signature: " + sig.error());
  auto ok = minisign::verify(*key, *sig, package);
  if (!ok) return err("the update package's signature does not verify: " + ok.error());
  return {};
}

// The configuration is kept by reference, so it must outlive the updater, including copies of the
// shared pointer that app_updater gave out.
Updater::Updater(const config::AppConfig& config, std::shared_ptr<desktop::HttpTransport> transport,
                 std::string target, std::string arch)
    : config_(config), transport_(std::move(transport)), target_(std::move(target)), arch_(std::move(arch)) {}

std::string Updater::endpoint() const { return config::updater_endpoint(config_, target_, arch_); }

Result<std::optional<Release>> Updater::check() const {
  desktop::HttpRequest req;
  req.method = "GET";
  req.url = endpoint();
  req.headers = {{"Accept", "application/json"}};
  req.limit = kCheckLimit;
  auto reply = transport_->send(req);
  if (!reply) return err("update check failed: " + reply.error());
  // A 204 has no body, so it must be answered before the JSON is parsed.
  if (reply->status == 204) return std::optional<Release>{};
  if (reply->status != 200)
    return err(fmt::format("update check failed with status {}", reply->status));
  auto json = parse_json(reply->body);
  if (!json || !json->is_object()) return err("the update channel's reply is not a JSON object");
  Release r;
  auto version = json_string(*json, "version");
  auto url = json_string(*json, "url");
  auto signature = json_string(*json, "signature");
  if (!version || !url || !signature)
    return err("the update channel's reply lacks version, url or signature");
  r.version = *version;
  // One leading "v" is dropped, because "v1.2.0" would not parse as a dotted number; the Release
  // carries the shortened form.
  if (!r.version.empty() && r.version[0] == 'v') r.version.erase(0, 1);
  r.current_version = config_.identity.version;
  r.url = *url;
  r.signature = *signature;
  r.date = json_string(*json, "pub_date");
  r.notes = json_string(*json, "notes");
  auto order = compare_dotted_versions(r.version, r.current_version);
  if (!order) return err("the update channel names an unreadable version: " + r.version);
  // An equal or older version counts as nothing newer: with 1.2.0 running, an offer of 1.2.0 or
  // 1.1.9 gives an empty result.
  if (*order <= 0) return std::optional<Release>{};
  return std::optional<Release>{std::move(r)};
}

std::string http_status_line(int status) {
  // The reason phrases of the IANA HTTP status code registry (RFC 9110 and the RFCs it names);
  // a code with none, the unused 306 and 418 among them, is followed by "<unknown status code>".
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

// The transport returns the body in one piece, so the whole package is held in memory until the
// caller has it.
Result<std::string> Updater::download(const Release& release, const DownloadProgress& progress) const {
  desktop::HttpRequest req;
  req.method = "GET";
  req.url = release.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.limit = kDownloadLimit;
  auto reply = transport_->send(req);
  if (!reply) return err(reply.error());
  // Unlike check(), which wants exactly 200, a download accepts the whole 2xx range.
  if (reply->status < 200 || reply->status > 299)
    return err(fmt::format("Download request failed with status: {}", http_status_line(reply->status)));
  // Runs once, after the last byte and before the signature check, so a full count does not yet
  // mean that the package was accepted.
  if (progress) progress(reply->body.size(), reply->body.size());
  if (auto ok = verify_release_signature(reply->body, release.signature, config_.updater.pubkey); !ok)
    return err(ok.error());
  // The body is a member of reply, so without the explicit move the whole package would be copied.
  return std::move(reply->body);
}

// A null pointer unregisters the updater.
void set_app_updater(std::shared_ptr<Updater> updater) {
  std::lock_guard lock(g_updater_mu);
  g_updater = std::move(updater);
}

// Null until an updater is registered, so callers must test the result.
std::shared_ptr<Updater> app_updater() {
  std::lock_guard lock(g_updater_mu);
  return g_updater;
}

}  // namespace qv::shell
