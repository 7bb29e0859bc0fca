#include "url_scope.h"

#include <cctype>
#include <charconv>

#include "qv/unicode.h"

namespace qv::config {
namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool forbidden_anywhere(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '\\') return true;
  return false;
}

// Glob over a path: "**" matches anything, "*" anything but "/".
bool glob(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat.substr(0, 2) == "**") {
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (glob(pat.substr(2), s.substr(i))) return true;
    return false;
  }
  if (pat[0] == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (glob(pat.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  return !s.empty() && pat[0] == s[0] && glob(pat.substr(1), s.substr(1));
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = ascii_lower(text.substr(0, colon));
  auto alpha = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return scheme;
}

std::string uri_origin(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return std::string(uri.substr(0, uri.find_first_of("/?#", scheme_end + 3)));
}

std::optional<Url> parse_http_url(std::string_view text) {
  if (text.empty() || forbidden_anywhere(text)) return std::nullopt;
  auto scheme = url_scheme(text);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::string_view rest = text.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);

  Url url;
  url.scheme = *scheme;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (char c : host.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    url.host = ascii_lower(host);
  } else {
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    url.host = ascii_lower(host);
    if (url.host.empty() || url.host.front() == '.' || url.host.find("..") != std::string::npos)
      return std::nullopt;
    for (char c : url.host)
      if (!host_char(c)) return std::nullopt;
  }
  if (url.host.empty() || url.host == "[]") return std::nullopt;
  url.port = default_port(url.scheme);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  } else if (authority.size() && authority.back() == ':') {
    return std::nullopt;
  }
  std::size_t path_end = tail.find_first_of("?#");
  url.path = std::string(tail.substr(0, path_end));
  if (url.path.empty()) url.path = "/";
  if (path_end != std::string_view::npos) url.rest = std::string(tail.substr(path_end));
  return url;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::string Url::canonical() const { return origin() + path + rest; }

bool url_matches(const UrlPattern& pattern, const Url& url) {
  // The pattern's path is cut off before parsing, so its wildcards never meet the URL parser.
  std::string_view text = pattern.text;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto path_start = text.find('/', scheme_end + 3);
  std::string_view origin_part = text.substr(0, path_start);
  std::string_view path_glob = path_start == std::string_view::npos ? "/" : text.substr(path_start);
  auto base = parse_http_url(origin_part);
  if (!base || base->has_userinfo || url.has_userinfo) return false;
  return base->scheme == url.scheme && base->host == url.host && base->port == url.port &&
         glob(path_glob, url.path);
}

bool any_url_matches(const std::vector<UrlPattern>& patterns, std::string_view url_text) {
  auto url = parse_http_url(url_text);
  if (!url) return false;
  for (const auto& p : patterns)
    if (url_matches(p, *url)) return true;
  return false;
}

}  // namespace qv::config
