/*
 * Converts bytes to padded Base64 text and back. The encoder sizes its output up front and fills
 * it group by group. The strict decoder checks the whole text before it builds any bytes, in a
 * fixed order: foreign symbols, the place of the "=" characters, the length, then the padding.
 * Only the stray bits of the last symbol are checked after decoding. The optional form runs the
 * strict one and drops the reason.
 */
#include "qv/base64.h"

#include <cstdint>

#include <fmt/format.h>

namespace qv {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written in place into text of its final length.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  // The text is already filled with "=", so a short last group writes only its real characters and
  // the padding is left standing.
  char* o = out.data();
  std::size_t i = 0;
  // Without the unsigned cast a byte above 0x7F could be sign-extended and overwrite the bits of
  // its neighbours in v.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Example: the single byte 77 ("M") gives 77 >> 2 = 19, "T", and (77 << 4) & 63 = 16, "Q", so
  // the result is "TQ==".
  if (rest == 1) {  // two characters, then "=="
    unsigned v = at(i) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {  // three characters, then "="
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode_strict(std::string_view in) {
  // The first symbol outside the alphabet before any "=" is reported first (a wrapped line's
  // line feed), then the place of the "=" characters.
  std::size_t symbols = in.size();
  std::size_t first_pad = in.find('=');
  const std::size_t before_pad = first_pad == std::string_view::npos ? in.size() : first_pad;
  for (std::size_t i = 0; i < before_pad; ++i)
    if (value_of(static_cast<unsigned char>(in[i])) < 0)
      return err(fmt::format("Invalid symbol {}, offset {}.",
                             static_cast<int>(static_cast<unsigned char>(in[i])), i));
  if (first_pad != std::string_view::npos) {
    // "=" only completes the last group, from its third place on, and nothing follows it.
    std::size_t group_start = first_pad - first_pad % 4;
    // With the first "=" at offset 6 of an 8-byte text, group_start is 4 and 4 + 4 reaches the
    // end, so this is the last group.
    bool last_group = group_start + 4 >= in.size();
    bool place_ok = first_pad % 4 >= 2;
    bool only_pads_after = in.find_first_not_of('=', first_pad) == std::string_view::npos;
    if (!last_group || !place_ok || !only_pads_after)
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), first_pad));
    symbols = first_pad;
  }
  // One symbol left over carries six bits, too few for a byte, so no padding could complete it.
  if (symbols % 4 == 1) return err(fmt::format("Invalid input length: {}", symbols));
  // "TQ=" has 2 symbols and needs a size of 4, so its size of 3 is refused, as is a bare "TQ".
  if (symbols % 4 != 0 && in.size() != symbols + (4 - symbols % 4)) return err("Invalid padding");
  if (symbols % 4 == 0 && in.size() != symbols) return err("Invalid padding");

  std::string out;
  out.reserve(symbols * 3 / 4);
  // Old bits may run off the top of acc, since only the low `bits` bits are still to be read.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(in[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Example: "QR==" ends with 4 unused bits, and R is 17, whose low 4 bits are 1, so symbol 82 at
  // offset 1 is refused. This keeps one text per byte sequence.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return err(fmt::format("Invalid last symbol {}, offset {}.",
                           static_cast<int>(static_cast<unsigned char>(in[symbols - 1])),
                           symbols - 1));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qv
