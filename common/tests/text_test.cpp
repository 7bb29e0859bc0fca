// UTF conversions, Unicode properties, Base64, the OS error text and a log message made one line.
#include <gtest/gtest.h>

#include "qv/base64.h"
#include "qv/log.h"
#include "qv/os_error.h"
#include "qv/unicode.h"
#include "qv/utf.h"

namespace {

// An unpaired surrogate becomes U+FFFD (EF BF BD) and uses up only its own unit, so the x after a
// lone high one survives. A proper pair is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
// = U+1F600, four bytes in UTF-8.
TEST(Utf, Utf16RoundTripAndUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {std::u16string{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},           // a pair
      {std::u16string{0xD83D, u'x'}, "\xef\xbf\xbdx"},                 // lone high
      {std::u16string{u'x', 0xDE00}, "x\xef\xbf\xbd"},                 // lone low
      {std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},   // reversed pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::utf16_to_utf8(c.in), c.out);
  }
  EXPECT_EQ(qv::utf8_to_utf16("\xf0\x9f\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

// A byte that cannot continue the sequence before it starts afresh. A0 may not follow ED, so ED,
// A0 and 80 each give their own U+FFFD. The separate valid flag matters because a real U+FFFD in
// the input decodes to the same character as a fault.
TEST(Utf, MalformedUtf8BecomesReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::u32string decoded;
  } cases[] = {
      {"plain", true, U"plain"},
      {"\xc3\xa9", true, U"\u00e9"},
      {"\xc3", false, U"\uFFFD"},                 // truncated
      {"\xc0\xaf", false, U"\uFFFD\uFFFD"},       // overlong
      {"\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xef\xbf\xbd", true, U"\uFFFD"},          // a real U+FFFD
      {"\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(qv::utf8_to_utf32(c.in), c.decoded) << c.in;
  }
}

TEST(Utf, ScalarCountingAndCutting) {
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 4 scalars, 10 bytes
  // Cuts fall between whole characters, never inside one: two scalars here are 1 + 2 = 3 bytes. A
  // count beyond the end returns the whole text.
  EXPECT_EQ(qv::count_scalars(s), 4u);
  EXPECT_EQ(qv::take_scalars(s, 2), "a\xc3\xa9");
  EXPECT_EQ(qv::take_scalars(s, 4), s);
  EXPECT_EQ(qv::take_scalars(s, 9), s);
  EXPECT_EQ(qv::take_scalars(s, 0), "");
}

TEST(Unicode, WhiteSpaceAndTrim) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(qv::is_white_space(c)) << static_cast<unsigned>(c);
  // These look blank or invisible but lack the Unicode White_Space property, so trimming must stop
  // at them, as the U+200B case below shows.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'})
    EXPECT_FALSE(qv::is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(qv::trim_white_space("\xe3\x80\x80 x y\xc2\xa0\t"), "x y");
  EXPECT_EQ(qv::trim_white_space(" \xe2\x80\x8b "), "\xe2\x80\x8b");
  EXPECT_EQ(qv::trim_white_space("   "), "");
}

// Lower-casing can change the byte length either way: U+0130 grows from two bytes to three, U+1E9E
// shrinks from three to two. The result therefore cannot be written over the input byte by byte.
TEST(Unicode, FullLowerCase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},          // ÉTÉ
      {"\xc4\xb0", "i\xcc\x87"},                           // İ → i + combining dot (full mapping)
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},            // ΣΟ (no final-sigma rule)
      {"\xe1\xba\x9e", "\xc3\x9f"},                        // ẞ → ß
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},            // Deseret
  };
  for (const auto& c : cases) EXPECT_EQ(qv::to_lower_full(std::string_view(c.in)), c.out) << c.in;
}

// Decoding accepts one spelling per value. One byte fills two symbols with four bits to spare, and
// these must be zero: "Zg==" passes, while the h in "Zh==" sets the lowest spare bit and is
// refused.
TEST(Base64, EncodeAndStrictDecode) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(qv::base64_encode(c.raw), c.text);
    EXPECT_EQ(qv::base64_decode(c.text), c.raw);
  }
  // The first fault, in the words the helper's replies quote.
  struct Bad {
    const char* text;
    // Symbols are quoted as decimal byte values and offsets count from 0, so 61 at offset 2 is the
    // first "=" of "Zg==Zg==", where padding is followed by more data.
    const char* error;
  } bad[] = {{"Zg=", "Invalid padding"},
             {"Zg==Zg==", "Invalid symbol 61, offset 2."},
             {"Z===", "Invalid symbol 61, offset 1."},
             {"Zm9v!", "Invalid symbol 33, offset 4."},
             {"Zm-_", "Invalid symbol 45, offset 2."},
             {"Zm9vY", "Invalid input length: 5"},
             {"Zh==", "Invalid last symbol 104, offset 1."},
             // A signature wrapped at 76 columns: the line feed is the fault, not the "=" that
             // no longer ends a group.
             {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nAAAAAAA=",
              "Invalid symbol 10, offset 76."},
             {"Zg\r\n==", "Invalid symbol 13, offset 2."},
             {"Zg=\n", "Invalid symbol 61, offset 2."}};
  // Both decoders must refuse the same texts; only the strict one says why, and its error is read
  // only once it is known to have failed.
  for (const auto& b : bad) {
    EXPECT_FALSE(qv::base64_decode(b.text).has_value()) << b.text;
    auto strict = qv::base64_decode_strict(b.text);
    ASSERT_FALSE(strict) << b.text;
    EXPECT_EQ(strict.error(), b.error) << b.text;
  }
}

TEST(LogOneLine, ControlCharactersCannotBreakTheLine) {
  using namespace std::string_literals;
  struct Case {
    std::string message, written;
  } cases[] = {
      {"plain caf\xC3\xA9 \xE2\x82\xAC {}", "plain caf\xC3\xA9 \xE2\x82\xAC {}"},
      {"C:\\Program Files\\Qorva HR", "C:\\Program Files\\Qorva HR"},
      {"a\r\nb\nc\rd", "a  b c d"},
      {"tab\there", "tab\\x09here"},
      {"vt\vff\f", "vt\\x0Bff\\x0C"},
      {"fs\x1Cgs\x1Drs\x1Eus\x1F", "fs\\x1Cgs\\x1Drs\\x1Eus\\x1F"},
      {"nul\0end"s, "nul\\x00end"},
      {"esc\x1B[2Jbs\b\x7F", "esc\\x1B[2Jbs\\x08\\x7F"},
      {"nel\xC2\x85" "csi\xC2\x9B", "nel\\u0085csi\\u009B"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      // A forged record after a line separator of any kind stays on this line.
      {"ok\xE2\x80\xA8" "2026-01-15T08:30:00.125Z ERROR [app_lib] forged",
       "ok\\u20282026-01-15T08:30:00.125Z ERROR [app_lib] forged"},
      // Bytes that are no UTF-8, a raw C1 byte among them, are shown as bytes.
      {"raw\x85nel\xFF\xC3", "raw\\x85nel\\xFF\\xC3"},
      {"\xE2\x80", "\\xE2\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::log::one_line(c.message), c.written) << c.message;
}

// The wording depends on the system and its language, so only the shape is checked: some text,
// then the code as the very end. Windows system messages usually end in a line break, which must
// be gone before the code is added.
TEST(OsError, MessageThenCodeWithoutTrailingBlanks) {
  std::string t = qv::os_error_text(2);
  EXPECT_NE(t.find(" (os error 2)"), std::string::npos) << t;
  EXPECT_EQ(t.rfind(" (os error 2)"), t.size() - std::string(" (os error 2)").size());
  std::string msg = t.substr(0, t.size() - std::string(" (os error 2)").size());
  // Stops here on an empty message, because back() on an empty string is undefined.
  ASSERT_FALSE(msg.empty());
  EXPECT_NE(msg.back(), ' ');
  EXPECT_NE(msg.back(), '\n');
  EXPECT_NE(msg.back(), '\r');
}

}  // namespace
