// Minisign verification on libgcrypt: Ed25519 (EdDSA over SHA-512) and BLAKE2b-512.
#include "qv/minisign.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qv/base64.h"

namespace qv::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Has to run before the first libgcrypt operation on either path: verify calls it ahead of hashing
// and ed25519_verify ahead of building expressions. Repeated calls cost little, and call_once
// makes threads that arrive together wait for the first.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The version check comes first because it also initializes the library;
    // INITIALIZATION_FINISHED has to be the last step.
    gcry_check_version(nullptr);
    // Verification handles public keys and signatures, not secrets, so no locked memory pool is
    // set up.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// The file's lines: split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <=, a trailing line feed yields a final empty line: "a\n" gives "a" and "". A one-line
  // key file therefore passes the line count in parse_public_key and fails at decoding instead.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// The exact length check is what lets the parsers below copy from fixed offsets without further
// bounds checks.
std::optional<std::string> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// "Ed" marks a signature over the data itself and "ED" one over its BLAKE2b-512 digest. A key may
// carry either tag; the signature's own tag decides which way verify goes.
bool is_algorithm(std::string_view two) { return two == "Ed" || two == "ED"; }

// One Ed25519 verification of `message` by `key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    const void* message, std::size_t message_size) {
  init_gcrypt();
  gcry_sexp_t s_key = nullptr, s_sig = nullptr, s_data = nullptr;
  bool ok = false;
  // The chain stops at the first expression that fails to build, leaving ok false and the later
  // pointers null. Releasing a null expression does nothing, so one cleanup serves success and
  // failure.
  if (gcry_sexp_build(&s_key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(key.size()), key.data()) == 0 &&
      gcry_sexp_build(&s_sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig, 32, sig + 32) == 0 &&
      gcry_sexp_build(&s_data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message_size), message) == 0) {
    ok = gcry_pk_verify(s_sig, s_data, s_key) == 0;
  }
  gcry_sexp_release(s_key);
  gcry_sexp_release(s_sig);
  gcry_sexp_release(s_data);
  return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2) return err("the public key file has no key line");
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  auto bytes = decode_exact(lines[1], 42);
  if (!bytes) return err("the public key line is not Base64 of 42 bytes");
  if (!is_algorithm(std::string_view(*bytes).substr(0, 2)))
    return err("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4) return err("the signature file is incomplete");
  // Same layout as the key line with a 64-byte signature at the end: 2 + 8 + 64 = 74.
  auto bytes = decode_exact(lines[1], 74);
  if (!bytes) return err("the signature line is not Base64 of 74 bytes");
  std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (!is_algorithm(algorithm)) return err("unsupported signature algorithm");
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return err("the third line is not a trusted comment");
  auto global = decode_exact(lines[3], 64);
  if (!global) return err("the global signature is not Base64 of 64 bytes");
  Signature sig;
  sig.prehashed = algorithm == "ED";
  std::memcpy(sig.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(sig.signature.data(), bytes->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // Comparing ids first reports a wrong key as such rather than as a failed signature.
  if (key.key_id != signature.key_id)
    return err(fmt::format("the signature was made with key {}, not with key {}",
                           key_id_hex(signature.key_id), key_id_hex(key.key_id)));
  bool ok;
  if (signature.prehashed) {
    init_gcrypt();
    std::array<std::uint8_t, 64> digest{};
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
    ok = ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size());
  } else {
    ok = ed25519_verify(key.key, signature.signature.data(), data.data(), data.size());
  }
  if (!ok) return err("the signature does not verify for the data");
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. This ties the comment to this signature, so changing the comment alone makes the
  // second check fail.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), global_message.data(),
                      global_message.size()))
    return err("the trusted comment's signature does not verify");
  return {};
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // Bytes are printed last to first, as a little-endian number: 01 02 03 04 05 06 07 08 becomes
  // 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

}  // namespace qv::minisign
