// Unicode properties the system needs, from tables generated at build time out of the
// Unicode Character Database (Debian's unicode-data).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing White_Space characters from UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-case mapping (one character may become several), without the
// language- or context-dependent rules.
std::u32string to_lower_full(std::u32string_view text);
std::string to_lower_full(std::string_view utf8);

// ASCII-only helpers.
std::string ascii_lower(std::string_view text);
std::string_view trim_ascii(std::string_view text);

}  // namespace qv
