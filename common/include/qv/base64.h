// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
// Strict decoding of padded standard Base64; nullopt on any other character or length.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv
