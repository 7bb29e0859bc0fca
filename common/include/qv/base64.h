// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
// Strict decoding of padded standard Base64: only the alphabet, "=" only to complete the last
// group, and no stray bits in the last symbol. The error names the first fault as the helper's
// replies quote it: "Invalid symbol 33, offset 4.", "Invalid input length: 5", "Invalid padding",
// "Invalid last symbol 104, offset 3.".
Result<std::string> base64_decode_strict(std::string_view text);
// The same rule, without the reason.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv
