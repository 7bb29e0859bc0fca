/*
 * Decides whether a package bears a valid signature and how two version texts compare. Key and
 * signature both pass from Base64 to text to a parsed minisign structure, and the package bytes
 * are checked only once both have parsed. Versions are split at dots into numbers and compared
 * part by part. The functions keep no state, and bad input comes back as an error or an empty
 * optional.
 */
#include "update_verify.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "qv/base64.h"
#include "qv/minisign.h"
#include "qv/unicode.h"
#include "qv/utf.h"

#ifndef QV_UPDATER_PUBKEY
#error "QV_UPDATER_PUBKEY (the updater's minisign public key) must be set by the build"
#endif

namespace qv::helper {

namespace {

qv::Result<std::uint64_t> parse_part(std::string_view part) {
  // One leading plus is accepted: "+5" reads as 5, while "+" and "++5" are refused.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  // The message stays empty because parse_version looks only at whether the part could be read.
  if (part.empty()) return err("");
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return err("");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return err("");
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  text = trim_white_space(text);
  std::vector<std::uint64_t> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    // Without a further dot, dot is npos and substr takes the whole rest. An empty part fails, so
    // "", "1..2" and "1.2." are not versions.
    auto n = parse_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The verifier's reading errors as the reply words them: an unknown algorithm, or anything else
// wrong with the file's lines.
std::string verifier_message(const std::string& reading_error) {
  if (reading_error.starts_with("unsupported"))
    return "This signature algorithm is not supported by this implementation";
  return "Invalid encoding in minisign data";
}

}  // namespace

std::string_view updater_public_key() { return QV_UPDATER_PUBKEY; }

qv::Result<std::string> decode_base64_text(std::string_view input, std::string_view label) {
  auto bytes = base64_decode_strict(trim_white_space(input));
  if (!bytes) return err(fmt::format("{}: {}", label, bytes.error()));
  if (!is_valid_utf8(*bytes)) return err(fmt::format("{}: not UTF-8", label));
  return std::move(*bytes);
}

qv::Status verify_package_signature(std::string_view package, std::string_view signature,
                                    std::string_view public_key_b64) {
  // The key is decoded and parsed before the signature, so if both are bad the error names the
  // key.
  auto key_text = decode_base64_text(public_key_b64, "public key");
  if (!key_text) return err(key_text.error());
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return err("public key: " + verifier_message(key.error()));
  auto sig_text = decode_base64_text(signature, "signature");
  if (!sig_text) return err(sig_text.error());
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return err("signature: " + verifier_message(sig.error()));
  // The signature covers the raw package bytes, so the caller must pass them exactly as received.
  if (!minisign::verify(*key, *sig, package)) return err("signature does not match the Qorva updater key");
  return {};
}

qv::Status verify_package_signature(std::string_view package, std::string_view signature) {
  return verify_package_signature(package, signature, updater_public_key());
}

std::optional<VersionOrder> compare_versions(std::string_view first, std::string_view second) {
  auto a = parse_version(first);
  auto b = parse_version(second);
  if (!a || !b) return std::nullopt;
  // The shorter version is padded with zeros, so "1.2" equals "1.2.0".
  std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  // The first differing part decides, by number and not by text: "1.10" is Greater than "1.9",
  // because 10 exceeds 9.
  for (std::size_t i = 0; i < n; ++i)
    if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? VersionOrder::Less : VersionOrder::Greater;
  return VersionOrder::Equal;
}

}  // namespace qv::helper
