// The GDI screen back end under Wine's desktop: the primary monitor is captured at its size,
// the screenshot is a JPEG of the bounded size, and the fingerprint follows what is on screen.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "monitoring/monitoring.h"
#include "monitoring/screen.h"
#include "qv/base64.h"
#include "support/eventually.h"

namespace qv::desktop::screen {
namespace {

using testing::eventually;

// A topmost window over the whole primary monitor, white above `split_y`, black below.
class Cover {
 public:
  explicit Cover(int split_y) : split_y_(split_y) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Cover::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qv_screen_cover";
    RegisterClassW(&wc);  // fails harmlessly once registered
    width_ = GetSystemMetrics(SM_CXSCREEN);
    height_ = GetSystemMetrics(SM_CYSCREEN);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"cover", WS_POPUP | WS_VISIBLE, 0,
                            0, width_, height_, nullptr, nullptr, wc.hInstance, this);
    pump();
  }
  ~Cover() { DestroyWindow(hwnd_); }
  void pump() {
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    for (MSG msg; PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);) DispatchMessageW(&msg);
    GdiFlush();
  }
  int width_ = 0, height_ = 0;

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE)
      SetWindowLongPtrW(h, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    if (msg == WM_PAINT) {
      auto* self = reinterpret_cast<Cover*>(GetWindowLongPtrW(h, GWLP_USERDATA));
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT all{0, 0, self->width_, self->height_}, top{0, 0, self->width_, self->split_y_};
      FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      FillRect(dc, &top, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      EndPaint(h, &ps);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }
  int split_y_;
  HWND hwnd_ = nullptr;
};

TEST(GdiScreen, CapturesThePrimaryMonitorAndTheFingerprintFollowsIt) {
  Result<Capture> frame = capture_primary_monitor();
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(frame->height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)));

  std::string last;
  Cover cover(GetSystemMetrics(SM_CYSCREEN) / 4);
  EXPECT_TRUE(eventually([&] {
    cover.pump();
    Result<std::string> fp = screen_fingerprint();
    last = fp.ok() ? *fp : fp.error();
    return last == "000000000000ffff";
  })) << last;
}

// The screenshot's JPEG as its segments show it.
struct JpegForm {
  std::string app0;                      // the APP0 segment's bytes after its length
  std::optional<std::uint8_t> frame;     // the SOFn marker's second byte
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> sampling;    // each component's sampling factors (H << 4 | V)
};
JpegForm read_form(const std::string& jpeg) {
  JpegForm form;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
    std::uint8_t marker = byte(at + 1);
    std::size_t length = (static_cast<std::size_t>(byte(at + 2)) << 8) | byte(at + 3);
    if (marker == 0xDA || at + 2 + length > jpeg.size()) break;
    if (marker == 0xE0) form.app0 = jpeg.substr(at + 4, length - 2);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      form.frame = marker;
      form.height = (byte(at + 5) << 8) | byte(at + 6);
      form.width = (byte(at + 7) << 8) | byte(at + 8);
      for (std::size_t c = 0; c < byte(at + 9); ++c) form.sampling.push_back(byte(at + 11 + c * 3));
    }
    at += 2 + length;
  }
  return form;
}

// Wine's imaging component takes the chroma subsampling option but writes 4:2:0 whatever it
// says; Windows writes what is asked.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class GdiScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> text = capture_screenshot();
    ASSERT_TRUE(text.ok()) << text.error();
    std::optional<std::string> bytes = base64_decode(*text);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GT(bytes->size(), 4u);
    jpeg = std::move(*bytes);
    form = read_form(jpeg);
  }
  std::string jpeg;
  JpegForm form;
};

TEST_F(GdiScreenshot, IsABaselineJfifJpegOfTheBoundedSize) {
  EXPECT_EQ(jpeg.substr(0, 4), "\xFF\xD8\xFF\xE0");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  // JFIF 1.02, no units, 1:1, no thumbnail.
  EXPECT_EQ(form.app0, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
  // Baseline: the frame header is SOF0.
  EXPECT_EQ(form.frame, std::optional<std::uint8_t>(0xC0));
  Size expected = screenshot_size(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(form.width, expected.width);
  EXPECT_EQ(form.height, expected.height);
  EXPECT_EQ(form.sampling.size(), 3u);
}

TEST_F(GdiScreenshot, HasNoChromaSubsamplingWhereTheImagingComponentHonoursIt) {
  if (under_wine() && form.sampling != std::vector<std::uint8_t>{0x11, 0x11, 0x11})
    GTEST_SKIP() << "Wine's WIC JPEG encoder ignores JpegYCrCbSubsampling (4:4:4)";
  EXPECT_EQ(form.sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));
}

}  // namespace
}  // namespace qv::desktop::screen
