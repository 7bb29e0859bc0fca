// The X11 screen back end: monitors from RandR and the primary's pixels from the root window. A
// server that keeps 24-bit colour as BGRX is read through the xcb
// side of the display connection with a GetImage per band of rows, all asked for at once, whose
// replies the screen services read in place as they arrive; any other pixel form is read
// through Xlib (over shared memory when the server offers it) and converted.
// Before Xlib, whose Status macro would rename qv::Status.
#include "screen.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "screen_x11.h"

namespace qv::desktop::screen {

namespace {

using x11::DisplayPtr;
using x11::ErrorTrap;

std::string x_error_text(Display* d, int code) {
  char text[256] = {};
  XGetErrorText(d, code, text, sizeof text);
  return fmt::format("{} (X error {})", text, code);
}

struct ImageDestroyer {
  void operator()(XImage* img) const {
    if (img) XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// The shift that brings a channel mask's lowest bit to bit 0, and its width in bits.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel channel_of(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while (!(mask & 1)) {
    mask >>= 1;
    ++c.shift;
  }
  while (mask & 1) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}
std::uint8_t channel_value(unsigned long pixel, Channel c) {
  if (c.bits == 0) return 0;
  unsigned long v = (pixel >> c.shift) & ((1ul << c.bits) - 1);
  if (c.bits >= 8) return static_cast<std::uint8_t>(v >> (c.bits - 8));
  return static_cast<std::uint8_t>(v * 255 / ((1ul << c.bits) - 1));
}

// Whether the image holds each pixel as four bytes blue, green, red, unused: the form of 24-bit
// TrueColor on little-endian servers, which the screen services read as it is.
bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
         img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
}

// Any other pixel form, converted pixel by pixel.
Image to_rgba(XImage* img) {
  Image out{static_cast<std::uint32_t>(img->width), static_cast<std::uint32_t>(img->height), 4,
            {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  Channel r = channel_of(img->red_mask), g = channel_of(img->green_mask),
          b = channel_of(img->blue_mask);
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
  std::uint8_t* d = out.pixels.data();
  for (int y = 0; y < img->height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) +
                      static_cast<std::size_t>(y) * img->bytes_per_line;
    for (int x = 0; x < img->width; ++x, d += 4) {
      unsigned long p;
      if (fast) {
        std::uint32_t v;
        std::memcpy(&v, row + static_cast<std::size_t>(x) * 4, 4);
        p = v;
      } else {
        p = XGetPixel(img, x, y);
      }
      d[0] = channel_value(p, r);
      d[1] = channel_value(p, g);
      d[2] = channel_value(p, b);
      d[3] = 255;
    }
  }
  return out;
}

// A frame over an image's pixels when they are in BGRX (the image then lives as long as the
// frame), else an RGBA copy.
Frame frame_over(ImagePtr img) {
  if (!is_bgrx(img.get())) return frame_of(to_rgba(img.get()));
  std::shared_ptr<XImage> held(img.release(), ImageDestroyer{});
  return {static_cast<std::uint32_t>(held->width), static_cast<std::uint32_t>(held->height),
          static_cast<std::size_t>(held->bytes_per_line), PixelOrder::bgrx,
          reinterpret_cast<const std::uint8_t*>(held->data), held};
}

// The monitor's pixels through a shared-memory segment; nothing when that cannot be set up (the
// caller then asks with a plain GetImage). The server lets go of the segment before this
// returns; a BGRX frame reads it in place and detaches it when the frame is released.
std::optional<Frame> shm_capture(Display* d, const Monitor& m, ErrorTrap& trap) {
  if (!XShmQueryExtension(d)) return std::nullopt;
  int screen = DefaultScreen(d);
  XShmSegmentInfo info{};
  ImagePtr img(XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                               nullptr, &info, m.width, m.height));
  if (!img) return std::nullopt;
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height,
                      IPC_CREAT | 0600);
  if (info.shmid < 0) return std::nullopt;
  info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  if (info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    return std::nullopt;
  }
  std::shared_ptr<const void> segment(info.shmaddr, [](const void* at) { shmdt(at); });
  info.readOnly = False;
  bool attached = XShmAttach(d, &info) && trap.take() == 0;
  shmctl(info.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (!attached) return std::nullopt;
  img->data = info.shmaddr;
  bool captured =
      XShmGetImage(d, DefaultRootWindow(d), img.get(), m.x, m.y, AllPlanes) && trap.take() == 0;
  XShmDetach(d, &info);
  XSync(d, False);
  std::optional<Frame> frame;
  if (captured && is_bgrx(img.get()))
    frame = Frame{static_cast<std::uint32_t>(img->width), static_cast<std::uint32_t>(img->height),
                  static_cast<std::size_t>(img->bytes_per_line), PixelOrder::bgrx,
                  reinterpret_cast<const std::uint8_t*>(info.shmaddr), std::move(segment)};
  else if (captured)
    frame = frame_of(to_rgba(img.get()));
  img->data = nullptr;
  return frame;
}

// Whether the display's root window keeps each pixel as four bytes blue, green, red, unused.
bool root_is_bgrx(Display* d) {
  const int screen = DefaultScreen(d);
  const Visual* v = DefaultVisual(d, screen);
  if (ImageByteOrder(d) != LSBFirst || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF)
    return false;
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &n);
  bool four_bytes = false;
  for (int i = 0; i < n; ++i)
    if (formats[i].depth == DefaultDepth(d, screen)) four_bytes = formats[i].bits_per_pixel == 32;
  if (formats) XFree(formats);
  return four_bytes;
}

// Rows asked for in one GetImage.
constexpr std::uint32_t kBandRows = 64;

// A capture in BGRX on the call's display connection, through the xcb connection under it: a
// GetImage for each band of kBandRows rows, all sent at once, the replies taken in one by one
// as the bands are asked for (the server sends on as the socket is read). A band is read where
// xcb put its reply, which is freed when the band is let go.
struct XcbBands {
  DisplayPtr display;
  std::vector<xcb_get_image_cookie_t> cookies;
  std::uint32_t width = 0, height = 0;
  std::size_t next = 0;

  Result<Band> next_band() {
    if (next >= cookies.size()) return err("no rows past the last band");
    const std::uint32_t top = static_cast<std::uint32_t>(next) * kBandRows;
    const std::uint32_t rows = std::min(kBandRows, height - top);
    xcb_generic_error_t* error = nullptr;
    std::shared_ptr<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(XGetXCBConnection(display.get()), cookies[next++], &error),
        [](xcb_get_image_reply_t* r) { std::free(r); });
    if (error) {
      const int code = error->error_code;
      std::free(error);
      return err(x_error_text(display.get(), code));
    }
    if (!reply) return err("the X server returned no image");
    const std::size_t stride = std::size_t{width} * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < stride * rows)
      return err("the X server returned a short image");
    const std::uint8_t* pixels = xcb_get_image_data(reply.get());
    return Band{top, rows, stride, pixels, std::move(reply)};
  }
};

Capture xcb_capture(DisplayPtr display, const Monitor& m) {
  Display* d = display.get();
  xcb_connection_t* c = XGetXCBConnection(d);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  std::vector<xcb_get_image_cookie_t> cookies;
  for (std::uint32_t top = 0; top < m.height; top += kBandRows)
    cookies.push_back(xcb_get_image(
        c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(m.x),
        static_cast<std::int16_t>(m.y + static_cast<std::int32_t>(top)),
        static_cast<std::uint16_t>(m.width),
        static_cast<std::uint16_t>(std::min(kBandRows, m.height - top)), ~0u));
  xcb_flush(c);
  auto bands = std::make_shared<XcbBands>(
      XcbBands{std::move(display), std::move(cookies), m.width, m.height, 0});
  Capture capture{m.width, m.height, PixelOrder::bgrx, {}};
  capture.next = [bands] { return bands->next_band(); };
  return capture;
}

}  // namespace

Result<Capture> capture_primary_monitor() {
  DisplayPtr display = x11::open_display();
  Display* d = display.get();
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    return err(fmt::format("monitor enum failed: cannot open X display \"{}\"", name ? name : ""));
  }
  // RandR's monitors carry their primary flag, so one listing answers both questions.
  std::vector<bool> primary;
  CapturePort port;
  port.list_monitors = [&]() -> Result<std::vector<Monitor>> {
    int event_base = 0, error_base = 0;
    std::vector<Monitor> list;
    if (!XRRQueryExtension(d, &event_base, &error_base)) {
      // Without RandR the screen is one monitor.
      int s = DefaultScreen(d);
      list.push_back({0, 0, 0, static_cast<std::uint32_t>(DisplayWidth(d, s)),
                      static_cast<std::uint32_t>(DisplayHeight(d, s))});
      primary.push_back(false);
      return list;
    }
    ErrorTrap trap(d);
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (int code = trap.take()) {
      if (info) XRRFreeMonitors(info);
      return err(x_error_text(d, code));
    }
    for (int i = 0; i < n; ++i) {
      if (info[i].width <= 0 || info[i].height <= 0) continue;
      list.push_back({list.size(), info[i].x, info[i].y,
                      static_cast<std::uint32_t>(info[i].width),
                      static_cast<std::uint32_t>(info[i].height)});
      primary.push_back(info[i].primary != 0);
    }
    if (info) XRRFreeMonitors(info);
    return list;
  };
  port.is_primary = [&](const Monitor& m) -> Result<bool> { return bool(primary[m.handle]); };
  port.capture = [&](const Monitor& m) -> Result<Capture> {
    // Nothing is kept from one capture to the next: each call reads the pixels afresh. The
    // capture is the last use of the display here, so a capture in bands may take it along.
    if (root_is_bgrx(d)) return xcb_capture(std::move(display), m);
    ErrorTrap trap(d);
    if (std::optional<Frame> frame = shm_capture(d, m, trap)) return capture_of(std::move(*frame));
    ImagePtr img(
        XGetImage(d, DefaultRootWindow(d), m.x, m.y, m.width, m.height, AllPlanes, ZPixmap));
    if (int code = trap.take()) return err(x_error_text(d, code));
    if (!img) return err("the X server returned no image");
    return capture_of(frame_over(std::move(img)));
  };
  return capture_primary_monitor(port);
}

}  // namespace qv::desktop::screen
