// The GDI screen back end under Wine's desktop: the primary monitor is captured at its size,
// the screenshot is the JFIF stream of the bounded size, and the fingerprint follows what is on
// screen.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "monitoring/monitoring.h"
#include "monitoring/screen.h"
#include "qv/base64.h"
#include "support/eventually.h"
#include "support/jpeg_stream.h"

namespace qv::desktop::screen {
namespace {

using testing::eventually;

// A topmost window over the whole primary monitor, white above `split_y`, black below.
class Cover {
 public:
  // The window procedure already runs inside CreateWindowExW and paints from the object, so
  // split_y_, width_ and height_ must be set before that call. `this` travels to it as the
  // creation parameter.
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
    // Goes back to the top on each pump, because another topmost window may have risen above the
    // cover since the last one.
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    // RDW_UPDATENOW has WM_PAINT handled before RedrawWindow returns, so the cover is painted
    // without waiting for the message loop.
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    for (MSG msg; PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);) DispatchMessageW(&msg);
    // GDI batches drawing calls per thread; flushing sends them out before the caller captures the
    // screen.
    GdiFlush();
  }
  int width_ = 0, height_ = 0;

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // Stores the object for later messages, then falls through: DefWindowProcW must still answer
    // WM_NCCREATE, since a zero result would cancel the creation.
    if (msg == WM_NCCREATE)
      SetWindowLongPtrW(h, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    if (msg == WM_PAINT) {
      auto* self = reinterpret_cast<Cover*>(GetWindowLongPtrW(h, GWLP_USERDATA));
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      // Black fills the whole window first and white goes over its top part; in the other order
      // black would wipe out the split.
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
  // White takes the top quarter of the screen, so a quarter of the fingerprint's 64 bits are set:
  // the low 16, written ffff, after twelve zero digits for the black rest.
  Cover cover(GetSystemMetrics(SM_CYSCREEN) / 4);
  EXPECT_TRUE(eventually([&] {
    cover.pump();
    Result<std::string> fp = screen_fingerprint();
    // Keeps either the fingerprint or the error, so a timeout prints what was seen last.
    last = fp.ok() ? *fp : fp.error();
    return last == "000000000000ffff";
  })) << last;
}

TEST(GdiScreenshot, IsTheJfifStreamOfTheBoundedSize) {
  Result<std::string> text = capture_screenshot();
  ASSERT_TRUE(text.ok()) << text.error();
  std::optional<std::string> jpeg = base64_decode(*text);
  ASSERT_TRUE(jpeg.has_value());
  Size expected = screenshot_size(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  jpeg_stream::expect_screenshot_stream(*jpeg, expected.width, expected.height);
}

}  // namespace
}  // namespace qv::desktop::screen
