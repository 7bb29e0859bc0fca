// UTF-8 ⇄ UTF-16 and small UTF-8 helpers. Malformed input never fails: an unpaired surrogate or
// an invalid byte sequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

#ifdef _WIN32
// wchar_t is a UTF-16 unit on Windows.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);
#endif

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);
// Decodes UTF-8 into scalar values (invalid sequences become U+FFFD).
std::u32string utf8_to_utf32(std::string_view text);
std::string utf32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);
// Decodes the scalar value at `i` (i < size), advancing `i` past it; nullopt for a malformed
// sequence, with `i` advanced past its maximal invalid prefix (at least one byte).
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& i);

// Number of Unicode scalar values in well-formed UTF-8.
std::size_t count_scalars(std::string_view text);
// The first `n` scalar values of well-formed UTF-8 (the whole text when shorter).
std::string_view take_scalars(std::string_view text, std::size_t n);

}  // namespace qv
