// Minisign signatures (Ed25519), as the update channel publishes them: reading the public-key and
// signature files and verifying a package against them. Both signature algorithms are accepted:
// "ED" signs the BLAKE2b-512 digest of the data, the legacy "Ed" signs the data itself. The
// trusted comment is covered by the global signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the third line without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the two-line text of a public-key file (comment line, Base64 key line). Lines split at
// line feeds, one carriage return before it dropped; lines after the key line are ignored.
Result<PublicKey> parse_public_key(std::string_view file_text);
// Reads the four-line text of a signature file.
Result<Signature> parse_signature(std::string_view file_text);

// Success when `signature` was made over `data` with `key`: matching key identifier, the
// signature over the data (or its digest), and the global signature over the signature bytes
// followed by the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The key identifier as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qv::minisign
