#include "update_verify.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "qv/minisign.h"
#include "qv/unicode.h"
#include "qv/utf.h"

#ifndef QV_UPDATER_PUBKEY
#error "QV_UPDATER_PUBKEY (the updater's minisign public key) must be set by the build"
#endif

namespace qv::helper {

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict padded Base64 with the decoder messages that reach the reply.
qv::Result<std::string> decode_strict(std::string_view in) {
  std::size_t symbols = in.size();
  std::size_t first_pad = in.find('=');
  if (first_pad != std::string_view::npos) {
    // "=" only completes the last group, from its third place on, and nothing follows it.
    std::size_t group_start = first_pad - first_pad % 4;
    bool last_group = group_start + 4 >= in.size();
    bool place_ok = first_pad % 4 >= 2;
    bool only_pads_after = in.find_first_not_of('=', first_pad) == std::string_view::npos;
    if (!last_group || !place_ok || !only_pads_after)
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), first_pad));
    symbols = first_pad;
  }
  for (std::size_t i = 0; i < symbols; ++i)
    if (symbol_value(static_cast<unsigned char>(in[i])) < 0)
      return err(fmt::format("Invalid symbol {}, offset {}.",
                             static_cast<int>(static_cast<unsigned char>(in[i])), i));
  if (symbols % 4 == 1) return err(fmt::format("Invalid input length: {}", symbols));
  if (symbols % 4 != 0 && in.size() != symbols + (4 - symbols % 4)) return err("Invalid padding");
  if (symbols % 4 == 0 && in.size() != symbols) return err("Invalid padding");

  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(in[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return err(fmt::format("Invalid last symbol {}, offset {}.",
                           static_cast<int>(static_cast<unsigned char>(in[symbols - 1])),
                           symbols - 1));
  return out;
}

qv::Result<std::uint64_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return err("");
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return err("");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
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
  auto bytes = decode_strict(trim_white_space(input));
  if (!bytes) return err(fmt::format("{}: {}", label, bytes.error()));
  if (!is_valid_utf8(*bytes)) return err(fmt::format("{}: not UTF-8", label));
  return std::move(*bytes);
}

qv::Status verify_package_signature(std::string_view package, std::string_view signature,
                                    std::string_view public_key_b64) {
  auto key_text = decode_base64_text(public_key_b64, "public key");
  if (!key_text) return err(key_text.error());
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return err("public key: " + verifier_message(key.error()));
  auto sig_text = decode_base64_text(signature, "signature");
  if (!sig_text) return err(sig_text.error());
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return err("signature: " + verifier_message(sig.error()));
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
  std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? VersionOrder::Less : VersionOrder::Greater;
  return VersionOrder::Equal;
}

}  // namespace qv::helper
