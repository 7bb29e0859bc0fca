// The portable screen services: which monitor is captured, the screenshot's size, the triangle
// filter, the average-hash fingerprint, and the screenshot's JPEG stream, the same on every OS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "monitoring/screen.h"
#include "qv/base64.h"
#include "support/jpeg_stream.h"

namespace qv::desktop::screen {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// An RGBA frame painted by `paint(x, y)`.
template <class F>
Image frame(std::uint32_t w, std::uint32_t h, F paint) {
  Image img{w, h, 4, {}};
  // Widened to size_t before multiplying, so a large frame's byte count is not computed in 32
  // bits.
  img.pixels.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgb c = paint(x, y);
      img.pixels.insert(img.pixels.end(), {c.r, c.g, c.b, 255});
    }
  return img;
}
Image uniform(std::uint32_t w, std::uint32_t h, Rgb c) {
  return frame(w, h, [c](std::uint32_t, std::uint32_t) { return c; });
}
constexpr Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0};

// A fake screen: monitors with their primary answers (nullopt: the question fails).
struct FakeScreen {
  // A monitor's index here doubles as its handle, which is how is_primary finds the answer for a
  // monitor that list_monitors gave out.
  std::vector<std::pair<std::uint32_t, std::optional<bool>>> monitors;  // width, primary
  std::optional<std::string> list_error, capture_error;

  // The three callbacks hold `this`, so the FakeScreen must outlive the port and stay where it is.
  // They read the fields at call time, not when the port is made.
  CapturePort port() const {
    CapturePort p;
    p.list_monitors = [this]() -> Result<std::vector<Monitor>> {
      if (list_error) return err(*list_error);
      std::vector<Monitor> out;
      // The handle is the index and the height is fixed at 10, so the width alone tells a test
      // which monitor was captured.
      for (std::size_t i = 0; i < monitors.size(); ++i)
        out.push_back({i, 0, 0, monitors[i].first, 10});
      return out;
    };
    p.is_primary = [this](const Monitor& m) -> Result<bool> {
      // Unchecked index: the monitor must come from this fake's own list.
      std::optional<bool> answer = monitors[m.handle].second;
      if (!answer) return err("no answer");
      return *answer;
    };
    p.capture = [this](const Monitor& m) -> Result<Capture> {
      if (capture_error) return err(*capture_error);
      return capture_of(frame_of(uniform(m.width, m.height, kBlack)));
    };
    return p;
  }
};

TEST(CapturePrimaryMonitor, ChoosesThePrimaryElseTheFirstAndNamesEachFailure) {
  struct Case {
    const char* name;
    FakeScreen screen;
    std::uint32_t captured_width;  // 0: an error
    std::string error;
  };
  // The braces fill monitors, then list_error, then capture_error, which is why "capture fails"
  // needs a nullopt in the middle. In "primary listed second" both 200 and 300 answer true, and
  // the earlier one must win. A question that fails is passed over, not reported: with widths 100
  // and 200 both failing, the first monitor, 100, is still captured.
  const Case cases[] = {
      {"only monitor", {{{100, true}}}, 100, ""},
      {"primary listed second", {{{100, false}, {200, true}, {300, true}}}, 200, ""},
      {"none primary", {{{100, false}, {200, false}}}, 100, ""},
      {"failed question counts as not primary", {{{100, std::nullopt}, {200, true}}}, 200, ""},
      {"every question fails", {{{100, std::nullopt}, {200, std::nullopt}}}, 100, ""},
      {"no monitors", {}, 0, "no monitors found"},
      {"listing fails", {{{100, true}}, "server gone"}, 0, "monitor enum failed: server gone"},
      {"capture fails", {{{100, true}}, std::nullopt, "BadMatch"}, 0, "capture failed: BadMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Capture> got = capture_primary_monitor(c.screen.port());
    if (c.captured_width) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->width, c.captured_width);
    } else {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so the prefix naming the step that failed is part of the
      // contract; an empty list has a message of its own with no prefix.
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ScreenshotSize, WiderThan1600IsScaledTo1600WithHalvesRoundedAway) {
  struct Case {
    Size in, out;
  };
  // The height follows the width's ratio: 3440x1440 gives 1440 * 1600 / 3440 = 669.8, so 670, and
  // 1601x900 gives 899.4, so 899. 3200x1801 lands exactly on 900.5 and must go up to 901. 100000x1
  // would round to 0 rows and is held at 1. Height by itself does not trigger scaling: 1600x70000
  // stays as it is.
  const Case cases[] = {
      {{1920, 1080}, {1600, 900}}, {{2560, 1440}, {1600, 900}}, {{3840, 2160}, {1600, 900}},
      {{1920, 1200}, {1600, 1000}}, {{3440, 1440}, {1600, 670}}, {{1601, 900}, {1600, 899}},
      {{3200, 1801}, {1600, 901}},  {{1600, 900}, {1600, 900}},  {{1366, 768}, {1366, 768}},
      {{1080, 1920}, {1080, 1920}}, {{1600, 70000}, {1600, 70000}}, {{100000, 1}, {1600, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.width << "x" << c.in.height);
    EXPECT_EQ(screenshot_size(c.in.width, c.in.height), c.out);
  }
}

TEST(TriangleFilter, InterpolatesWhenEnlargingAndWidensWhenReducing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> row;
    std::uint32_t out_width;
    std::vector<std::uint8_t> expected;
  };
  // Doubling {0, 255} puts the output centres at source positions -0.25, 0.25, 0.75 and 1.25; the
  // second takes 0.25 * 255 = 63.75, so 64. Halving doubles the reach: the first output is centred
  // at 0.5 with weights 0.75, 0.75 and 0.25, giving (75 + 50) / 1.75 = 71.4, so 71. For one pixel
  // the weights are 0.625, 0.875, 0.875 and 0.625, giving 421.875 / 3 = 140.6, so 141.
  const Case cases[] = {
      {"same size", {9, 80, 200}, 3, {9, 80, 200}},
      {"doubled: linear interpolation", {0, 255}, 4, {0, 64, 191, 255}},
      {"halved: each output reaches over two source pixels", {0, 100, 200, 255}, 2, {71, 209}},
      {"one pixel", {0, 100, 200, 255}, 1, {141}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One row of one channel: the height stays 1, so the expected values come from the horizontal
    // pass alone.
    Image grey{static_cast<std::uint32_t>(c.row.size()), 1, 1, c.row};
    Image out = scale_triangle(grey, c.out_width, 1);
    EXPECT_EQ(out.pixels, c.expected);
  }

  // The weights sum to one: a uniform frame keeps its colour at any size, on every channel.
  Image scaled = scale_triangle(uniform(1920, 1080, {37, 150, 220}), 1600, 900);
  ASSERT_EQ(scaled.pixels.size(), 1600u * 900 * 4);
  // Alpha is scaled here like a colour, so it has to come out as 255 too. ASSERT stops at the
  // first wrong pixel instead of reporting over a million of them.
  for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
    ASSERT_EQ(scaled.pixels[i], 37);
    ASSERT_EQ(scaled.pixels[i + 1], 150);
    ASSERT_EQ(scaled.pixels[i + 2], 220);
    ASSERT_EQ(scaled.pixels[i + 3], 255);
  }
}

TEST(Grey, UsesTheBt709WeightsRoundedToNearest) {
  // Red, green, blue and white in turn: 255 * 0.2126 = 54.2, 255 * 0.7152 = 182.4 and 255 * 0.0722
  // = 18.4. White must reach 255 exactly. The alphas are 0, 9, 0 and 0, so grey that depended on
  // alpha would show at once.
  Image px{4, 1, 4, {255, 0, 0, 0, 0, 255, 0, 9, 0, 0, 255, 0, 255, 255, 255, 0}};
  EXPECT_EQ(to_grey(px).pixels, (std::vector<std::uint8_t>{54, 182, 18, 255}));
}

// A frame over `rgba`'s pixels as a back end may hold them: in `order`, each row followed by `pad`
// bytes of noise; `store` keeps the bytes.
Frame held_as(const Image& rgba, PixelOrder order, std::size_t pad,
              std::vector<std::uint8_t>& store) {
  const std::size_t stride = std::size_t{rgba.width} * 4 + pad;
  // Fills the padding as well as the pixels, so code that takes the row length to be width * 4
  // picks up 0xA5 bytes and the comparison fails.
  store.assign(stride * rgba.height, 0xA5);
  for (std::uint32_t y = 0; y < rgba.height; ++y)
    for (std::uint32_t x = 0; x < rgba.width; ++x) {
      const std::uint8_t* s = &rgba.pixels[(std::size_t{y} * rgba.width + x) * 4];
      std::uint8_t* d = &store[y * stride + x * 4];
      // The rgba form keeps the source's real alpha; the other form swaps red and blue and puts a
      // changing value in the fourth byte. Neither fourth byte may affect a result.
      if (order == PixelOrder::rgba) {
        std::copy(s, s + 4, d);
      } else {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = static_cast<std::uint8_t>(x * 7 + y);  // the unused byte: anything
      }
    }
  // The frame points into `store`, so the caller must keep `store` alive and unchanged for as long
  // as the frame is used.
  return {rgba.width, rgba.height, stride, order, store.data(), nullptr};
}

TEST(Frames, EachPixelOrderGivesThePixelsOfScalingAfterDroppingAlpha) {
  // Fine detail, and an alpha that must not leak into any colour.
  Image detailed{1703, 45, 4, {}};
  for (std::uint32_t y = 0; y < detailed.height; ++y)
    for (std::uint32_t x = 0; x < detailed.width; ++x)
      detailed.pixels.insert(detailed.pixels.end(),
                             {static_cast<std::uint8_t>(x * 255 / 1702),
                              static_cast<std::uint8_t>((x * 31 + y * 17) & 0xFF),
                              static_cast<std::uint8_t>((x ^ (y * 5)) & 0xFF),
                              static_cast<std::uint8_t>((x * y) & 0xFF)});
  // The reference for the comparisons below: alpha is gone before any scaling, so it cannot have
  // been mixed into a colour.
  const Image rgb = drop_alpha(detailed);
  const Size sizes[] = {{1600, 42}, {8, 8}, {1703, 45}, {2000, 90}, {1, 1}};
  const struct {
    const char* name;
    PixelOrder order;
    std::size_t pad;
  } forms[] = {{"rgba", PixelOrder::rgba, 0},
               {"rgba, padded rows", PixelOrder::rgba, 12},
               {"bgrx", PixelOrder::bgrx, 0},
               {"bgrx, padded rows", PixelOrder::bgrx, 64}};
  const Result<std::string> expected_fingerprint = fingerprint_of(detailed);
  ASSERT_TRUE(expected_fingerprint.ok());
  // The expected screenshot is put together step by step (scale, encode, reorder the header,
  // base64), so screenshot_of must give the same text as its parts do one after the other.
  Result<std::vector<std::uint8_t>> jpeg = encode_jpeg(scale_triangle(rgb, 1600, 42));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const std::string expected_screenshot = base64_encode(order_header_segments(*jpeg));
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // Declared before the frame that points into it, so it is destroyed after that frame.
    std::vector<std::uint8_t> store;
    const Frame f = held_as(detailed, form.order, form.pad, store);
    EXPECT_EQ(rgb_of(f).pixels, rgb.pixels);
    for (Size size : sizes) {
      SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
      Image scaled = scale_to_rgb(f, size.width, size.height);
      EXPECT_EQ(scaled.channels, 3u);
      EXPECT_EQ(scaled.pixels, scale_triangle(rgb, size.width, size.height).pixels);
    }
    // value_or turns a failure into an empty string, so a failed call shows up as a mismatch
    // instead of a read of a missing value.
    EXPECT_EQ(screenshot_of(f).value_or(""), expected_screenshot);
    EXPECT_EQ(fingerprint_of(f).value_or(""), *expected_fingerprint);
  }
}

// The triangle filter straight from its definition, in double precision, on each channel.
Image reference_scale(const Image& src, std::uint32_t width, std::uint32_t height) {
  // For output pixel k of m, returns the source pixels out of n that count towards it, with their
  // weights. The same function serves both axes.
  auto weights = [](std::uint32_t n, std::uint32_t m, std::uint32_t k) {
    // When reducing, the triangle widens to the scale factor so that no source pixel is skipped;
    // when enlarging it stays at 1, which is plain linear interpolation.
    const double s = static_cast<double>(n) / m, support = std::max(s, 1.0);
    // Maps the centre of output pixel k to a source index. With n = 4 and m = 2, s is 2 and k = 0
    // gives 0.5, halfway between source pixels 0 and 1.
    const double c = (k + 0.5) * s - 0.5;
    std::vector<std::pair<std::uint32_t, double>> w;
    double sum = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
      const double wj = 1.0 - std::abs(j - c) / support;
      if (wj > 0) w.emplace_back(j, wj), sum += wj;
    }
    // Near a border part of the triangle falls outside the image. Dividing by the sum of what is
    // left keeps the brightness there: 0.75, 0.75 and 0.25 add up to 1.75, not 2.
    for (auto& p : w) p.second /= sum;
    return w;
  };
  const std::uint32_t ch = src.channels;
  // The horizontal result, at the new width but still the old height. It stays in double so that
  // rounding happens once, at the very end.
  std::vector<double> across(std::size_t{width} * src.height * ch, 0.0);
  for (std::uint32_t k = 0; k < width; ++k)
    for (auto [j, w] : weights(src.width, width, k))
      for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t c = 0; c < ch; ++c)
          across[(std::size_t{y} * width + k) * ch + c] +=
              w * src.pixels[(std::size_t{y} * src.width + j) * ch + c];
  Image out{width, height, ch, std::vector<std::uint8_t>(std::size_t{width} * height * ch)};
  for (std::uint32_t k = 0; k < height; ++k) {
    const auto w = weights(src.height, height, k);
    // Runs over width * ch samples, since the vertical pass treats the channels alike.
    for (std::size_t x = 0; x < std::size_t{width} * ch; ++x) {
      double v = 0;
      for (auto [j, wj] : w) v += wj * across[std::size_t{j} * width * ch + x];
      out.pixels[std::size_t{k} * width * ch + x] =
          static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
    }
  }
  return out;
}

// A busy screen: text-like marks on gradients, the same every time.
Image busy_screen(std::uint32_t w, std::uint32_t h) {
  return frame(w, h, [](std::uint32_t x, std::uint32_t y) {
    // The products wrap in unsigned arithmetic, which is well defined, so the pattern is the same
    // on any platform. The marks fall in the first 9 rows out of each 27.
    const std::uint32_t mark = (x * 2654435761u ^ y * 40503u) >> 13;
    if ((y / 9) % 3 == 0 && mark % 5 < 2) return Rgb{20, 20, 28};
    // The casts keep the low 8 bits, which turns the ramps into saw teeth with hard edges: red is
    // 255 at x = 841 and 0 at x = 842. Blue stays between 104 and 200 and does not wrap.
    return Rgb{static_cast<std::uint8_t>(x * 7 / 23), static_cast<std::uint8_t>(y * 3 + x / 40),
               static_cast<std::uint8_t>(200 - (x + y) % 97)};
  });
}

TEST(TriangleFilter, LargeFramesMatchTheFilterDefinitionInEveryColumn) {
  // Large enough to be split over several threads by columns, whichever way the scale goes.
  const Image screen = busy_screen(2560, 144);
  const Image rgb = drop_alpha(screen);
  // Reductions by less than 2 and by more, to few rows and to many, and sizes kept on one axis.
  const Size sizes[] = {{1600, 90}, {8, 8}, {1000, 50}, {1200, 144}, {2560, 100}};
  for (Size size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const Image expected = reference_scale(rgb, size.width, size.height);
    // Starts from the RGBA frame while the reference starts from the RGB copy, so dropping alpha
    // on the way is covered too.
    const Image got = scale_to_rgb(view_of(screen), size.width, size.height);
    ASSERT_EQ(got.pixels.size(), expected.pixels.size());
    std::size_t off = 0, first_off = 0;
    // One level of difference is allowed for rounding. off++ runs only for a sample beyond that,
    // so first_off keeps the first such sample while off goes on counting.
    for (std::size_t i = 0; i < got.pixels.size(); ++i)
      if (std::abs(int{got.pixels[i]} - int{expected.pixels[i]}) > 1 && off++ == 0) first_off = i;
    EXPECT_EQ(off, 0u) << "first at pixel " << first_off / 3 % size.width << ", row "
                       << first_off / 3 / size.width;
  }
}

// A capture of `rgba` in bands of the given heights (the last one repeated), as a back end
// delivers it: each band in a buffer of its own as BGRX with padded rows, overwritten with noise
// when the band's owner lets it go. A band listed as 0 rows fails with "server gone" instead.
Capture in_bands(const Image& rgba, std::vector<std::uint32_t> heights) {
  struct State {
    // Not owned: the image given to in_bands must outlive the capture.
    const Image* src;
    std::vector<std::uint32_t> heights;
    std::uint32_t top = 0;
    std::size_t asked = 0;
  };
  // Shared, so copies of the callback continue one and the same capture instead of starting again
  // at the top.
  auto st = std::make_shared<State>(State{&rgba, std::move(heights), 0, 0});
  Capture c{rgba.width, rgba.height, PixelOrder::bgrx, {}};
  c.next = [st]() -> Result<Band> {
    const Image& src = *st->src;
    // Moves through the list and then stays on its last entry: {64, 0} gives 64 rows and fails
    // from the second call on. The list must not be empty, or size() - 1 would wrap.
    const std::uint32_t want = st->heights[std::min(st->asked++, st->heights.size() - 1)];
    if (want == 0) return err("server gone");
    // Cuts the last band to what is left: bands of 7 over 144 rows are twenty of 7 and one of 4.
    // Asked again after the last row, the capture hands out a band of 0 rows.
    const std::uint32_t rows = std::min(want, src.height - st->top);
    const std::size_t stride = std::size_t{src.width} * 4 + 8;
    // The deleter runs when the last copy of the pointer goes, so a band's pixels may be read only
    // while the band, or a copy of its owner, is held. Code that lets go too early works on
    // spoiled data.
    std::shared_ptr<std::vector<std::uint8_t>> buffer(
        new std::vector<std::uint8_t>(stride * rows, 0x5A), [](std::vector<std::uint8_t>* b) {
          std::fill(b->begin(), b->end(), std::uint8_t{0xC3});
          delete b;
        });
    for (std::uint32_t y = 0; y < rows; ++y)
      for (std::uint32_t x = 0; x < src.width; ++x) {
        // y counts within the band, so st->top is added to find the source row.
        const std::uint8_t* p = &src.pixels[((std::size_t{st->top} + y) * src.width + x) * 4];
        std::uint8_t* d = &(*buffer)[y * stride + x * 4];
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
        d[3] = 0x33;
      }
    // The band must take st->top before the next line moves it on to the following band.
    Band band{st->top, rows, stride, buffer->data(), buffer};
    st->top += rows;
    return band;
  };
  return c;
}

TEST(Captures, InBandsGiveWhatTheWholeFrameGives) {
  const Image wide = busy_screen(2560, 144);   // scaled to 1600 wide
  const Image narrow = busy_screen(1280, 240);  // kept at its size
  // The uneven list ends differently on the two screens. Over 144 rows the first five bands cover
  // 85 and the 64 is cut to 59. Over 240 rows the first six cover 149, and the repeated 5 gives
  // eighteen bands and a last one of 1 row.
  const struct {
    const char* name;
    std::vector<std::uint32_t> heights;
  } cases[] = {{"one band", {100000}},
               {"single rows", {1}},
               {"bands of 7", {7}},
               {"bands of 64", {64}},
               {"uneven bands", {3, 50, 1, 2, 29, 64, 5}}};
  for (const Image* screen : {&wide, &narrow}) {
    SCOPED_TRACE(testing::Message() << screen->width << "x" << screen->height);
    const Result<std::string> screenshot = screenshot_of(*screen);
    const Result<std::string> fingerprint = fingerprint_of(*screen);
    ASSERT_TRUE(screenshot.ok()) << screenshot.error();
    ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Reading a capture uses it up, so the fingerprint below gets a fresh one.
      Capture for_screenshot = in_bands(*screen, c.heights);
      EXPECT_EQ(screenshot_of(for_screenshot).value_or("failed"), *screenshot);
      Capture for_fingerprint = in_bands(*screen, c.heights);
      EXPECT_EQ(fingerprint_of(for_fingerprint).value_or("failed"), *fingerprint);
    }
  }
}

TEST(Captures, ThatBreakOffFailBothCommands) {
  const Image screen = busy_screen(2560, 144);
  // The second case delivers 64 of 144 rows before it fails: what was already read must not be
  // turned into a shortened picture or a fingerprint.
  const struct {
    const char* name;
    std::vector<std::uint32_t> heights;
  } cases[] = {{"at the first band", {0}}, {"after some bands", {64, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture for_screenshot = in_bands(screen, c.heights);
    Result<std::string> shot = screenshot_of(for_screenshot);
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), "capture failed: server gone");
    Capture for_fingerprint = in_bands(screen, c.heights);
    Result<std::string> fp = fingerprint_of(for_fingerprint);
    ASSERT_FALSE(fp.ok());
    EXPECT_EQ(fp.error(), "capture failed: server gone");
  }
}

// A fingerprint grid, `rest` but for the levels given, painted as grey on an 8 × 8 frame (which
// the 8 × 8 scale keeps as it is).
Image grid(const std::map<int, std::uint8_t>& levels, std::uint8_t rest = 0) {
  // The key y * 8 + x is also the bit number in the fingerprint, so a test can name the bit it
  // wants to set. Capturing by reference is fine because frame() calls the lambda before it
  // returns.
  return frame(8, 8, [&](std::uint32_t x, std::uint32_t y) {
    auto it = levels.find(static_cast<int>(y * 8 + x));
    std::uint8_t v = it == levels.end() ? rest : it->second;
    return Rgb{v, v, v};
  });
}

TEST(Fingerprint, BitIIsPixelIAtOrAboveTheMean) {
  std::map<int, std::uint8_t> top_row, bottom_row, left_column;
  // Keys 0 to 7 are the top row, 56 to 63 the bottom row, and 0, 8, up to 56 the left column.
  for (int i = 0; i < 8; ++i) {
    top_row[i] = 255;
    bottom_row[56 + i] = 255;
    left_column[i * 8] = 255;
  }
  struct Case {
    const char* name;
    Image img;
    const char* expected;
  };
  // Bit 0 is the lowest bit, so pixel 0 shows in the last hex digit and pixel 63 in the first. In
  // a flat image each level equals the mean, and since equal counts as set, even black gives all
  // ones. In the "equal" case the levels add up to 9 + 62 * 3 = 195, a mean of 3, so only pixel 0
  // stays clear and the last digit is e. On the large frames the white quarter covers grid rows 0
  // and 1, bits 0 to 15, and the white half covers columns 0 to 3, which is 0f in each row.
  const Case cases[] = {
      {"uniform colour", uniform(8, 8, {90, 30, 200}), "ffffffffffffffff"},
      {"all black", uniform(8, 8, kBlack), "ffffffffffffffff"},
      {"white pixel 0 (mean 3)", grid({{0, 255}}), "0000000000000001"},
      {"white pixel 63", grid({{63, 255}}), "8000000000000000"},
      {"white top row", grid(top_row), "00000000000000ff"},
      {"white bottom row", grid(bottom_row), "ff00000000000000"},
      {"white left column", grid(left_column), "0101010101010101"},
      {"level equal to the mean sets its bit", grid({{0, 0}, {1, 9}}, 3), "fffffffffffffffe"},
      {"screen, white top quarter",
       frame(1920, 1080, [](std::uint32_t, std::uint32_t y) { return y < 270 ? kWhite : kBlack; }),
       "000000000000ffff"},
      {"screen, white left half",
       frame(1920, 1080, [](std::uint32_t x, std::uint32_t) { return x < 960 ? kWhite : kBlack; }),
       "0f0f0f0f0f0f0f0f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> fp = fingerprint_of(c.img);
    ASSERT_TRUE(fp.ok()) << fp.error();
    EXPECT_EQ(*fp, c.expected);
  }
}

TEST(Fingerprint, NearIdenticalScreensDifferInFewBitsAndDifferentOnesInMany) {
  auto desktop = [](std::uint32_t x, std::uint32_t y) {
    return Rgb{static_cast<std::uint8_t>(x * 255 / 1919), static_cast<std::uint8_t>(y * 255 / 1079),
               static_cast<std::uint8_t>((x + y) % 256)};
  };
  Image base = frame(1920, 1080, desktop);
  // The same screen with a moved pointer and a ticking clock.
  Image touched = frame(1920, 1080, [&](std::uint32_t x, std::uint32_t y) {
    if (x >= 700 && x < 716 && y >= 400 && y < 420) return kWhite;
    if (x >= 1850 && y >= 1050) return kBlack;
    return desktop(x, y);
  });
  // Red and green run the other way, so bright and dark areas trade places; blue stays the same.
  Image other = frame(1920, 1080, [&](std::uint32_t x, std::uint32_t y) {
    Rgb c = desktop(x, y);
    return Rgb{static_cast<std::uint8_t>(255 - c.r), static_cast<std::uint8_t>(255 - c.g), c.b};
  });
  auto value = [](const Image& img) {
    Result<std::string> fp = fingerprint_of(img);
    EXPECT_TRUE(fp.ok());
    EXPECT_EQ(fp->size(), 16u);
    EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos) << *fp;
    // Sixteen hex digits fill the 64 bits exactly, so the conversion cannot overflow.
    return std::stoull(*fp, nullptr, 16);
  };
  std::uint64_t a = value(base), b = value(touched), c = value(other);
  // XOR leaves a one where two fingerprints differ, so popcount is the number of differing bits.
  EXPECT_LE(std::popcount(a ^ b), 2) << std::hex << a << " " << b;
  EXPECT_GE(std::popcount(a ^ c), 32) << std::hex << a << " " << c;
}

TEST(HeaderOrder, PutsTheFrameHeaderBeforeTheTablesAndKeepsTheScan) {
  // A segment: marker and a payload of one byte, `tag`, to tell copies apart.
  auto seg = [](std::uint8_t marker, std::uint8_t tag) {
    // The length 0x0003 counts its own two bytes and the tag, but not the marker.
    return std::vector<std::uint8_t>{0xFF, marker, 0x00, 0x03, tag};
  };
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out{0xFF, 0xD8};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The scan's data holds an FF 00 pair, which is an escaped FF and not a marker, and it ends with
  // the end-of-image marker. These bytes must come through as they are.
  const std::vector<std::uint8_t> scan{0xFF, 0xDA, 0x00, 0x03, 7, 0x12, 0xFF, 0x00, 0xFF, 0xD9};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in, out;
  };
  // In the first case the frame header (C0, tag 3) moves ahead of the DB tables with tags 1 and 2,
  // while the other segments keep their order. Input that cannot be parsed comes back unchanged:
  // the last case claims a length of 0x40, 64 bytes, where 4 remain.
  const Case cases[] = {
      {"tables before the frame header",
       join({seg(0xE0, 0), seg(0xDB, 1), seg(0xDB, 2), seg(0xC0, 3), seg(0xC4, 4), seg(0xC4, 5),
             scan}),
       join({seg(0xE0, 0), seg(0xC0, 3), seg(0xDB, 1), seg(0xDB, 2), seg(0xC4, 4), seg(0xC4, 5),
             scan})},
      {"already in order",
       join({seg(0xE0, 0), seg(0xC0, 1), seg(0xDB, 2), seg(0xC4, 3), scan}),
       join({seg(0xE0, 0), seg(0xC0, 1), seg(0xDB, 2), seg(0xC4, 3), scan})},
      {"no start of image", {0x00, 0x01, 0x02}, {0x00, 0x01, 0x02}},
      {"segment running past the end",
       {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x40, 1, 2}, {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x40, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_header_segments(c.in), c.out);
  }
}

TEST(Screenshot, IsOneLineOfBase64OfTheJfifStreamAt1600Wide) {
  Image screen = frame(1920, 1080, [](std::uint32_t x, std::uint32_t y) {
    return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 128};
  });
  Result<std::string> text = screenshot_of(screen);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Counts the trailing = signs: size minus the index of the last other character, minus 1. Base64
  // ends with two at most.
  EXPECT_LE(text->size() - text->find_last_not_of('=') - 1, 2u);
  std::optional<std::string> jpeg = base64_decode(*text);
  ASSERT_TRUE(jpeg.has_value());
  // Four characters for each started group of three bytes, so 4 bytes would give (4 + 2) / 3 * 4 =
  // 8. A line break or missing padding would change the length.
  EXPECT_EQ(text->size(), (jpeg->size() + 2) / 3 * 4);
  jpeg_stream::expect_screenshot_stream(*jpeg, 1600, 900);
}

std::string file_text(const std::string& path) {
  // Binary mode, because text mode on Windows would change the bytes of the JPEG.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty string, just as an empty file does; the caller
  // checks for that.
  if (!f) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// One fixed frame gives one stream, byte for byte, whichever OS's build encodes it: the expected
// bytes were written once and are checked on Linux and under Wine alike.
TEST(Screenshot, OfAFixedFrameIsTheSameStreamOnEveryOs) {
  // Gradients, hard edges and saturated colours across several blocks, odd sizes on both axes.
  const Image screen = frame(45, 21, [](std::uint32_t x, std::uint32_t y) {
    if (x > 30 && y < 9) return Rgb{250, 10, 20};
    if ((x + y) % 11 == 0) return kWhite;
    return Rgb{static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 12),
               static_cast<std::uint8_t>(255 - x * 3 - y)};
  });
  const std::string expected = file_text(std::string(QV_SOURCE_DIR) +
                                         "/desktop/tests/monitoring/fixtures/screenshot-45x21.jpg");
  ASSERT_FALSE(expected.empty()) << "the expected stream is missing";
  // Checks the stored stream first, so a damaged fixture is told apart from an encoder whose
  // output has changed.
  jpeg_stream::expect_screenshot_stream(expected, 45, 21);

  Result<std::string> text = screenshot_of(screen);
  ASSERT_TRUE(text.ok()) << text.error();
  std::optional<std::string> jpeg = base64_decode(*text);
  ASSERT_TRUE(jpeg.has_value());
  // Must stop the test when the sizes differ: the mismatch call below has no end for `expected`
  // and would read past it.
  ASSERT_EQ(jpeg->size(), expected.size());
  const auto diff = std::mismatch(jpeg->begin(), jpeg->end(), expected.begin());
  EXPECT_TRUE(diff.first == jpeg->end()) << "first differs at byte " << diff.first - jpeg->begin();
}

TEST(JpegWriter, RefusesAnEmptySideOrOneBeyond65535WithItsDescription) {
  struct Case {
    std::uint32_t width, height;
    const char* error;  // nullptr: encoded
  };
  // Both limits are tried on each axis by itself, so a check of one side, or of the area alone,
  // would be caught. 17x9 is one pixel more than whole blocks on both axes, which makes the
  // encoder fill up partial ones.
  const Case cases[] = {
      {0, 5, "image of 0x5 pixels is outside 1..65535 a side"},
      {5, 0, "image of 5x0 pixels is outside 1..65535 a side"},
      {0, 0, "image of 0x0 pixels is outside 1..65535 a side"},
      {65536, 1, "image of 65536x1 pixels is outside 1..65535 a side"},
      {1, 65536, "image of 1x65536 pixels is outside 1..65535 a side"},
      {1, 1, nullptr},
      {17, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    // The buffer always has the size the sides call for, and is empty when one of them is 0, so a
    // refusal can only come from the sides.
    const Image rgb{c.width, c.height, 3,
                    std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 3, 77)};
    Result<std::vector<std::uint8_t>> jpeg = encode_jpeg(rgb);
    if (c.error) {
      ASSERT_FALSE(jpeg.ok());
      EXPECT_EQ(jpeg.error(), c.error);
    } else {
      ASSERT_TRUE(jpeg.ok()) << jpeg.error();
      const std::vector<std::uint8_t> stream = order_header_segments(*jpeg);
      jpeg_stream::expect_screenshot_stream(std::string(stream.begin(), stream.end()), c.width,
                                            c.height);
    }
  }
}

// A back end whose capture comes back with no pixels on one side: both commands answer with an
// error, and neither scales the empty frame.
TEST(Captures, ThatAreEmptyFailBothCommands) {
  // Includes sides that already match a target, 1600 for the screenshot and 8 for the fingerprint,
  // and 3840, which would otherwise be scaled down. A zero on the other side has to be noticed in
  // these cases too.
  const Size sizes[] = {{0, 0}, {0, 1080}, {1920, 0}, {1600, 0}, {8, 0}, {0, 8}, {3840, 0}};
  for (Size size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    CapturePort port;
    port.list_monitors = []() -> Result<std::vector<Monitor>> {
      // The monitor claims 1920x1080 whatever the capture holds, so the errors below must come
      // from the capture's own size.
      return std::vector<Monitor>{{7, 0, 0, 1920, 1080}};
    };
    port.is_primary = [](const Monitor&) -> Result<bool> { return true; };
    port.capture = [size](const Monitor&) -> Result<Capture> {
      return capture_of(frame_of(Image{size.width, size.height, 4, {}}));
    };
    Result<Capture> for_screenshot = capture_primary_monitor(port);
    // Taking the capture succeeds even when it is empty; the error comes from the command that
    // reads it.
    ASSERT_TRUE(for_screenshot.ok()) << for_screenshot.error();
    Result<std::string> shot = screenshot_of(*for_screenshot);
    ASSERT_FALSE(shot.ok());
    // The message gives the captured size, not a scaled one: 3840x0 is reported as 3840x0, which
    // shows that the frame reached the encoder unscaled.
    EXPECT_EQ(shot.error(), fmt::format("jpeg encode failed: image of {}x{} pixels is outside "
                                        "1..65535 a side",
                                        size.width, size.height));
    Result<Capture> for_fingerprint = capture_primary_monitor(port);
    ASSERT_TRUE(for_fingerprint.ok()) << for_fingerprint.error();
    Result<std::string> fp = fingerprint_of(*for_fingerprint);
    ASSERT_FALSE(fp.ok());
    EXPECT_EQ(fp.error(), "unexpected fingerprint size");
  }
}

}  // namespace
}  // namespace qv::desktop::screen
