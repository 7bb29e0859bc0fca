// The screenshot's JPEG stream as the web interface uploads it, checked segment by segment: SOI,
// APP0 (JFIF 1.02, no unit, 1:1, no thumbnail), SOF0 (8-bit, three components 1×1 with tables
// 0/1/1), the two quantisation tables of ITU-T T.81 Annex K scaled for quality 55, the four
// Huffman tables of Annex K, SOS, the entropy-coded data without restart markers, EOI.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::desktop::jpeg_stream {

namespace detail {

using Bytes = std::vector<std::uint8_t>;

// Natural (row by row) index of the k-th coefficient in zigzag order.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Tables K.1 (luminance) and K.2 (chrominance), row by row.
constexpr int kLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99};

// A DQT payload: precision 8 and table `id`, then the table scaled for quality 55 (factor 90) in
// zigzag order.
inline Bytes dqt(int id, const int (&table)[64]) {
  Bytes out{static_cast<std::uint8_t>(id)};
  for (int k = 0; k < 64; ++k) {
    const int scaled = (table[kZigzag[k]] * 90 + 50) / 100;
    out.push_back(static_cast<std::uint8_t>(std::clamp(scaled, 1, 255)));
  }
  return out;
}

// A DHT payload: class and id, the code counts for lengths 1 to 16, the symbols.
inline Bytes dht(int class_id, const Bytes& counts, const Bytes& symbols) {
  Bytes out{static_cast<std::uint8_t>(class_id)};
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), symbols.begin(), symbols.end());
  return out;
}

// An AC table's symbols: the `shorter` ones with codes of up to 15 bits as listed, then every
// other AC symbol (end of block, sixteen zeros, and each run of 0..15 zeros with a size of 1..10)
// in ascending order, which is how Tables K.5 and K.6 list their 16-bit codes.
inline Bytes ac_symbols(const Bytes& shorter) {
  Bytes all{0x00, 0xF0};
  for (int run = 0; run < 16; ++run)
    for (int size = 1; size <= 10; ++size)
      all.push_back(static_cast<std::uint8_t>(run << 4 | size));
  std::sort(all.begin(), all.end());
  Bytes out = shorter;
  for (std::uint8_t s : all)
    if (std::find(shorter.begin(), shorter.end(), s) == shorter.end()) out.push_back(s);
  return out;
}

inline Bytes dc_symbols() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

inline std::string hex(const Bytes& b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

}  // namespace detail

// Checks every segment of `jpeg` against the screenshot's stream of a `width` × `height` image.
inline void expect_screenshot_stream(const std::string& jpeg, std::uint32_t width,
                                     std::uint32_t height) {
  using namespace detail;
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  ASSERT_GE(jpeg.size(), 4u);
  ASSERT_EQ(at(0), 0xFF);
  ASSERT_EQ(at(1), 0xD8) << "no start of image";
  // The segments up to and including the scan header.
  std::vector<std::pair<std::uint8_t, Bytes>> segments;
  std::size_t pos = 2;
  for (;;) {
    ASSERT_LE(pos + 4, jpeg.size()) << "the stream ends before its scan";
    ASSERT_EQ(at(pos), 0xFF) << "no marker at byte " << pos;
    const std::uint8_t marker = at(pos + 1);
    const std::size_t length = std::size_t{at(pos + 2)} << 8 | at(pos + 3);
    ASSERT_GE(length, 2u);
    ASSERT_LE(pos + 2 + length, jpeg.size());
    const auto from = jpeg.begin() + static_cast<std::ptrdiff_t>(pos);
    segments.emplace_back(marker, Bytes(from + 4, from + static_cast<std::ptrdiff_t>(2 + length)));
    pos += 2 + length;
    if (marker == 0xDA) break;
  }
  std::string order;
  for (const auto& s : segments) order += fmt::format("{:02X} ", s.first);
  ASSERT_EQ(order, "E0 C0 DB DB C4 C4 C4 C4 DA ");

  EXPECT_EQ(hex(segments[0].second), hex({'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}))
      << "APP0: JFIF 1.02, no unit, density 1:1, no thumbnail";
  const Bytes sof{8,
                  static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                  static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                  3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(hex(segments[1].second), hex(sof)) << "SOF0";
  EXPECT_EQ(hex(segments[2].second), hex(dqt(0, kLuminance))) << "luminance quantisation table";
  EXPECT_EQ(hex(segments[3].second), hex(dqt(1, kChrominance)))
      << "chrominance quantisation table";
  const Bytes k3 = dht(0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, dc_symbols());
  const Bytes k5 = dht(0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
                       ac_symbols({0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31,
                                   0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
                                   0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
                                   0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82}));
  const Bytes k4 = dht(0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, dc_symbols());
  const Bytes k6 = dht(0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                       ac_symbols({0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06,
                                   0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81,
                                   0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
                                   0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34,
                                   0xE1, 0x25, 0xF1}));
  EXPECT_EQ(hex(segments[4].second), hex(k3)) << "luminance DC table (K.3)";
  EXPECT_EQ(hex(segments[5].second), hex(k5)) << "luminance AC table (K.5)";
  EXPECT_EQ(hex(segments[6].second), hex(k4)) << "chrominance DC table (K.4)";
  EXPECT_EQ(hex(segments[7].second), hex(k6)) << "chrominance AC table (K.6)";
  EXPECT_EQ(hex(segments[8].second), hex({3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}))
      << "SOS: components 1, 2, 3 with tables 0/0, 1/1, 1/1, spectral 0..63, no approximation";

  // The entropy-coded data: only stuffed bytes (FF 00) after an FF, no restart marker, up to EOI
  // at the very end.
  ASSERT_GE(jpeg.size(), pos + 2);
  EXPECT_EQ(at(jpeg.size() - 2), 0xFF);
  EXPECT_EQ(at(jpeg.size() - 1), 0xD9) << "no end of image";
  for (std::size_t i = pos; i + 2 < jpeg.size(); ++i)
    if (at(i) == 0xFF) {
      ASSERT_EQ(at(i + 1), 0x00) << "a marker FF " << fmt::format("{:02X}", at(i + 1))
                                 << " inside the entropy-coded data at byte " << i;
      ++i;
    }
}

}  // namespace qv::desktop::jpeg_stream
