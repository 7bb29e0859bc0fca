/*
 * Trims Unicode white space and lower-cases text by two sorted tables, with ASCII variants that
 * need neither. The UTF-8 to_lower_full decodes, maps and re-encodes, so malformed bytes come out
 * as U+FFFD. The trim functions instead return views into the caller's text, which must outlive
 * them.
 */
#include "qv/unicode.h"

#include <algorithm>

#include "qv/utf.h"

namespace qv {

namespace unicode_tables {
extern const char32_t kWhiteSpace[][2];
extern const unsigned kWhiteSpaceCount;
extern const char32_t kLower[][4];
extern const unsigned kLowerCount;
}  // namespace unicode_tables

using namespace unicode_tables;

bool is_white_space(char32_t c) {
  for (unsigned i = 0; i < kWhiteSpaceCount; ++i) {
    // Relies on ascending ranges: a character below this start cannot lie in a later one.
    if (c < kWhiteSpace[i][0]) return false;
    if (c <= kWhiteSpace[i][1]) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  // Work on byte offsets so the kept middle is returned untouched.
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t i = begin;
    // Four bytes hold the longest UTF-8 character. The window may cut the next one short, but
    // one[0] alone is used.
    std::u32string one = utf8_to_utf32(text.substr(i, std::min<std::size_t>(4, end - i)));
    if (one.empty() || !is_white_space(one[0])) break;
    std::string enc;
    append_utf8(enc, one[0]);
    begin += enc.size();
  }
  while (end > begin) {
    std::size_t i = end - 1;
    while (i > begin && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    std::u32string one = utf8_to_utf32(text.substr(i, end - i));
    // A malformed tail can decode to several replacements; trimming stops there.
    if (one.size() != 1 || !is_white_space(one[0])) break;
    end = i;
  }
  return text.substr(begin, end - begin);
}

std::u32string to_lower_full(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    auto* first = kLower;
    auto* last = kLower + kLowerCount;
    auto* it = std::lower_bound(first, last, c,
                                [](const char32_t (&row)[4], char32_t v) { return row[0] < v; });
    if (it != last && (*it)[0] == c) {
      // Column 0 is the source character and up to three replacements follow, ended early by zero,
      // so the text can grow.
      for (int k = 1; k < 4 && (*it)[k] != 0; ++k) out += (*it)[k];
    } else {
      out += c;
    }
  }
  return out;
}

std::string to_lower_full(std::string_view utf8) {
  return utf32_to_utf8(to_lower_full(std::u32string_view(utf8_to_utf32(utf8))));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace qv
