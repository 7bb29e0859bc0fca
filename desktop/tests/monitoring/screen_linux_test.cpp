// The X11 screen back end against a real X server (the test command runs it under Xvfb): the
// capture shows what is on the screen, the screenshot decodes as the right JPEG, and the
// fingerprint follows the screen's content.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "monitoring/monitoring.h"
#include "monitoring/screen.h"
#include "qv/base64.h"
#include "support/eventually.h"
#include "support/jpeg_stream.h"

// Last: Xlib defines None, Status and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::desktop::screen {
namespace {

using testing::eventually;

// A window over the whole screen, above others, painted white above `split_y` and `below` (a
// 24-bit TrueColor pixel value, black unless given) below.
class Cover {
 public:
  Cover(Display* d, int split_y, unsigned long below = 0) : d_(d) {
    int s = DefaultScreen(d_);
    width_ = DisplayWidth(d_, s);
    height_ = DisplayHeight(d_, s);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = below;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, width_, height_, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XSelectInput(d_, w_, ExposureMask);
    XMapRaised(d_, w_);
    for (XEvent ev;;) {  // paint once it is on screen
      XNextEvent(d_, &ev);
      if (ev.type == Expose) break;
    }
    GC gc = XCreateGC(d_, w_, 0, nullptr);
    XSetForeground(d_, gc, WhitePixel(d_, s));
    XFillRectangle(d_, w_, gc, 0, 0, width_, split_y);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }
  ~Cover() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  void raise() {
    XRaiseWindow(d_, w_);
    XSync(d_, False);
  }
  int width_ = 0, height_ = 0;

 private:
  Display* d_;
  Window w_;
};

class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (the test command runs "
                      "them under Xvfb)";
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  Display* d_ = nullptr;
};

TEST_F(X11Screen, CaptureShowsTheScreenAndTheFingerprintFollowsIt) {
  Cover cover(d_, 0);  // all black
  // Other tests may put windows on the same display: wait until ours is what is seen.
  auto fingerprint_becomes = [](Cover& on_top, const std::string& expected) {
    std::string last;
    EXPECT_TRUE(eventually([&] {
      on_top.raise();
      Result<std::string> fp = screen_fingerprint();
      last = fp.ok() ? *fp : fp.error();
      return last == expected;
    })) << last;
  };
  // Each capture shows the screen as it is then, whether the frame before it was released or is
  // still being read.
  for (bool hold_a_frame : {false, true}) {
    SCOPED_TRACE(hold_a_frame ? "a frame held meanwhile" : "each frame released");
    Result<Capture> capture = capture_primary_monitor();
    ASSERT_TRUE(capture.ok()) << capture.error();
    EXPECT_EQ(capture->width, static_cast<std::uint32_t>(cover.width_));
    EXPECT_EQ(capture->height, static_cast<std::uint32_t>(cover.height_));
    Result<Band> band = capture->next();
    ASSERT_TRUE(band.ok()) << band.error();
    EXPECT_EQ(band->top, 0u);
    ASSERT_GT(band->rows, 0u);
    ASSERT_NE(band->pixels, nullptr);
    EXPECT_GE(band->stride, std::size_t{capture->width} * 4);
    const std::vector<std::uint8_t> first_row(band->pixels, band->pixels + capture->width * 4);
    if (!hold_a_frame) capture = err("released");
    {
      Cover top_quarter(d_, cover.height_ / 4);
      fingerprint_becomes(top_quarter, "000000000000ffff");
    }
    fingerprint_becomes(cover, "ffffffffffffffff");
    // A held capture keeps what it showed: the white top quarter did not reach the band read,
    // and the bands still to come arrive whole.
    if (hold_a_frame) {
      EXPECT_EQ(std::vector<std::uint8_t>(band->pixels, band->pixels + capture->width * 4),
                first_row);
      for (std::uint32_t got = band->rows; got < capture->height;) {
        Result<Band> rest = capture->next();
        ASSERT_TRUE(rest.ok()) << rest.error();
        EXPECT_EQ(rest->top, got);
        ASSERT_GT(rest->rows, 0u);
        got += rest->rows;
      }
    }
  }
}

TEST_F(X11Screen, ScreenshotIsTheJfifStreamScaledTo1600WideAndDecodes) {
  Result<std::string> text = capture_screenshot();
  ASSERT_TRUE(text.ok()) << text.error();
  std::optional<std::string> jpeg = base64_decode(*text);
  ASSERT_TRUE(jpeg.has_value());

  int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
  Size expected = screenshot_size(sw, sh);

  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  auto* bytes = reinterpret_cast<unsigned char*>(jpeg->data());
  ASSERT_EQ(tjDecompressHeader3(tj, bytes, jpeg->size(), &w, &h, &subsamp, &colorspace), 0)
      << tjGetErrorStr2(tj);
  EXPECT_EQ(static_cast<std::uint32_t>(w), expected.width);
  EXPECT_EQ(static_cast<std::uint32_t>(h), expected.height);
  EXPECT_EQ(subsamp, TJSAMP_444);
  EXPECT_EQ(colorspace, TJCS_YCbCr);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  EXPECT_EQ(tjDecompress2(tj, bytes, jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  jpeg_stream::expect_screenshot_stream(*jpeg, expected.width, expected.height);
}

// The server keeps red in the high byte and blue in the low one: a screen of one colour comes
// out of the screenshot as that colour, not with red and blue exchanged.
TEST_F(X11Screen, ScreenshotKeepsEachColourInItsChannel) {
  Cover cover(d_, 0, 0xC87828);  // red 200, green 120, blue 40
  std::vector<unsigned char> rgb;
  std::string last;
  EXPECT_TRUE(eventually([&] {
    cover.raise();
    Result<std::string> text = capture_screenshot();
    std::optional<std::string> jpeg = text.ok() ? base64_decode(*text) : std::nullopt;
    if (!jpeg) return false;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = -1, colorspace = -1;
    auto* bytes = reinterpret_cast<unsigned char*>(jpeg->data());
    bool ok = tjDecompressHeader3(tj, bytes, jpeg->size(), &w, &h, &subsamp, &colorspace) == 0;
    rgb.assign(static_cast<std::size_t>(w) * h * 3, 0);
    ok = ok && tjDecompress2(tj, bytes, jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
    tjDestroy(tj);
    if (!ok) return false;
    const unsigned char* mid = &rgb[(static_cast<std::size_t>(h / 2) * w + w / 2) * 3];
    last = fmt::format("{} {} {}", mid[0], mid[1], mid[2]);
    // Quality 55 keeps a flat colour within a few levels.
    return std::abs(mid[0] - 200) <= 5 && std::abs(mid[1] - 120) <= 5 && std::abs(mid[2] - 40) <= 5;
  })) << last;
}

}  // namespace
}  // namespace qv::desktop::screen
