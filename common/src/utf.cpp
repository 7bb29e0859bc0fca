/*
 * Converts between UTF-8, UTF-16 and UTF-32, putting U+FFFD in place of malformed input instead of
 * failing. decode_utf8_at does the strict decoding and advances the caller's index; the converters
 * loop over it through decode_one, and append_utf8 does the encoding. Counting and cutting by
 * scalars look at lead bytes without decoding.
 */
#include "qv/utf.h"

namespace qv {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

char32_t decode_one(std::string_view s, std::size_t& i) {
  return decode_utf8_at(s, i).value_or(kReplacement);
}
}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. The index moves at least one byte even
// on failure, so callers' loops end. It stops at the offending byte, which is then decoded afresh:
// E2 82 41 gives one nullopt, then 'A'.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len;
  char32_t cp;
  // These bounds narrow the second byte alone: E0 and F0 raise the low end to refuse overlong
  // forms, ED lowers the high end to refuse surrogates, and F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return std::nullopt;
    }
    unsigned char c = b(j);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      i = j;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string utf8_to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += decode_one(text, i);
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_one(text, i);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its high bits 0x3D and low bits 0x200 give the pair D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    append_utf8(out, u);
  }
  return out;
}

#ifdef _WIN32
std::wstring to_wide(std::string_view text) {
  // wchar_t is 16 bits on Windows, so the units copy across one for one.
  std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}
std::string from_wide(std::wstring_view text) {
  std::u16string u(text.begin(), text.end());
  return utf16_to_utf8(u);
}
#endif

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = decode_one(text, i);
    // A failed decode also shows up as U+FFFD, so length and lead byte tell them apart. A cut-off
    // F0 9F 98 uses three bytes too, but does not start with EF.
    if (c == kReplacement) {
      // A genuine U+FFFD is EF BF BD.
      if (i - start != 3 || static_cast<unsigned char>(text[start]) != 0xEF) return false;
    }
  }
  return true;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view take_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the lead byte of scalar n + 1, keeping continuation bytes with
      // their character. Text of n scalars or fewer is returned whole.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace qv
