// Addresses and the patterns that scope them: the page's HTTP client may reach only the
// allow-list's origins, the opener may open only its schemes. URLs are parsed strictly and
// compared by their parts, never as plain text, so "https://api.example@other/" or
// "https://api.example.other/" never pass for "https://api.example/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::uint16_t port = 0;  // the scheme's default when not written
  std::string path;    // "/" at least; the query and fragment are kept with it in `rest`
  std::string rest;    // "?query#fragment" as written
  bool has_userinfo = false;

  // The URL rebuilt from its parts (the form handed to the transport).
  std::string canonical() const;
  // "scheme://host[:port]" (the port only when it is not the default).
  std::string origin() const;
};

// An absolute http or https URL; nullopt for anything else, for control characters, blanks or
// backslashes anywhere, and for host names outside letters, digits, "-" and ".".
std::optional<Url> parse_http_url(std::string_view text);

// A pattern "scheme://host[:port]/path", whose path may use "*" (any run within one segment) and
// "**" (anything).
struct UrlPattern {
  std::string text;
};
bool url_matches(const UrlPattern& pattern, const Url& url);
bool any_url_matches(const std::vector<UrlPattern>& patterns, std::string_view url_text);

// "scheme://authority" of an address ("" when it has no "://").
std::string uri_origin(std::string_view uri);

// The scheme of an address ("mailto" of "mailto:a@b"), lower case; nullopt when it has none.
std::optional<std::string> url_scheme(std::string_view text);

}  // namespace qv::config
