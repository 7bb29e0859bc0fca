// The screen commands as screen_vs_pillow.py times them against Pillow on one X display.
//   screen_vs_pillow paint   puts a fixed, detailed picture on the root window and keeps it
//                            there after this program ends
//   screen_vs_pillow serve   reads "screenshot" or "fingerprint" lines on stdin, runs that
//                            command once for each and answers "<milliseconds> <result size or
//                            fingerprint>", or "error <text>"
//   screen_vs_pillow stages  prints the median time of each step of the two commands
// Before Xlib, whose Status macro would rename qv::Status.
#include "monitoring/monitoring.h"
#include "monitoring/screen.h"
#include "qv/base64.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// A desktop-like picture: soft gradients, window-sized panels and rows of small glyph-like marks
// (text is what makes a screen costly to encode), the same on every run.
int paint() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  const int s = DefaultScreen(d);
  const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  if (DefaultDepth(d, s) != 24) {
    std::fprintf(stderr, "the display is not 24 bits deep\n");
    return 1;
  }
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t r = 40 + x * 120 / w, g = 60 + y * 100 / h, b = 140 + (x + y) * 80 / (w + h);
      px[static_cast<std::size_t>(y) * w + x] = (r << 16) | (g << 8) | b;
    }
  // Panels with lines of marks, as windows full of text.
  for (int p = 0; p < 14; ++p) {
    int pw = 300 + next() % 900, ph = 200 + next() % 600;
    int px0 = next() % (w - pw), py0 = next() % (h - ph);
    std::uint32_t bg = (p % 3 == 0) ? 0x202428 : 0xF4F4F2;
    std::uint32_t fg = (p % 3 == 0) ? 0xD8D8D0 : 0x303036;
    for (int y = py0; y < py0 + ph; ++y)
      for (int x = px0; x < px0 + pw; ++x) px[static_cast<std::size_t>(y) * w + x] = bg;
    for (int line = py0 + 12; line + 12 < py0 + ph; line += 18)
      for (int x = px0 + 10; x + 8 < px0 + pw;) {
        int word = 2 + next() % 9;
        for (int c = 0; c < word && x + 8 < px0 + pw; ++c, x += 8) {
          std::uint32_t bits = next();
          for (int gy = 0; gy < 11; ++gy)
            for (int gx = 0; gx < 6; ++gx)
              if ((bits >> ((gy * 6 + gx) % 24)) & 1)
                px[static_cast<std::size_t>(line + gy) * w + x + gx] = fg;
        }
        x += 8;
      }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), w, h, 32, w * 4);
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), w, h, 24);
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, w, h);
  img->data = nullptr;  // the vector owns the pixels
  XDestroyImage(img);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pm);
  XClearWindow(d, DefaultRootWindow(d));
  XFreePixmap(d, pm);
  XSetCloseDownMode(d, RetainPermanent);
  XCloseDisplay(d);
  return 0;
}

int serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto start = std::chrono::steady_clock::now();
    qv::Result<std::string> out = qv::err("unknown command " + line);
    if (line == "screenshot") out = qv::desktop::capture_screenshot();
    if (line == "fingerprint") out = qv::desktop::screen_fingerprint();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!out)
      std::cout << "error " << out.error() << std::endl;
    else if (line == "fingerprint")
      std::cout << ms << " " << *out << std::endl;
    else
      std::cout << ms << " " << out->size() << std::endl;
  }
  return 0;
}

// A capture's bands copied into one frame held in memory, or an error text.
qv::Result<qv::desktop::screen::Frame> held_frame(qv::desktop::screen::Capture& capture) {
  using namespace qv::desktop::screen;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{capture.width} *
                                                            capture.height * 4);
  for (std::uint32_t got = 0; got < capture.height;) {
    qv::Result<Band> band = capture.next();
    if (!band) return qv::err(band.error());
    for (std::uint32_t y = 0; y < band->rows; ++y)
      std::memcpy(pixels->data() + (std::size_t{got} + y) * capture.width * 4,
                  band->pixels + y * band->stride, std::size_t{capture.width} * 4);
    got += band->rows;
  }
  return Frame{capture.width, capture.height, std::size_t{capture.width} * 4, capture.order,
               pixels->data(), pixels};
}

// Where a command's time goes: the median of each step over `rounds` runs, in milliseconds.
// The capture's bands are waited for one after another here, with no work between them.
int stages(int rounds) {
  using namespace qv::desktop::screen;
  std::vector<std::vector<double>> ms(6);
  auto time = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (int r = 0; r < rounds; ++r) {
    qv::Result<Frame> frame = qv::err("");
    ms[0].push_back(time([&] {
      qv::Result<Capture> capture = capture_primary_monitor();
      frame = capture ? held_frame(*capture) : qv::err(capture.error());
    }));
    if (!frame) {
      std::cout << "error " << frame.error() << std::endl;
      return 1;
    }
    Size size = screenshot_size(frame->width, frame->height);
    Image rgb;
    ms[1].push_back(time([&] { rgb = scale_to_rgb(*frame, size.width, size.height); }));
    qv::Result<std::vector<std::uint8_t>> jpeg = qv::err("");
    ms[2].push_back(time([&] { jpeg = encode_jpeg(rgb); }));
    std::string text;
    ms[3].push_back(time([&] { text = qv::base64_encode(order_header_segments(*jpeg)); }));
    ms[4].push_back(time([&] { (void)fingerprint_of(*frame); }));
    ms[5].push_back(time([&] { frame = qv::err(""); }));
  }
  const char* names[] = {"capture and copy into one frame", "scale to RGB", "JPEG",
                         "header order and Base64", "fingerprint of the frame", "release"};
  for (std::size_t i = 0; i < ms.size(); ++i) {
    std::sort(ms[i].begin(), ms[i].end());
    std::printf("%s: %.1f ms\n", names[i], ms[i][ms[i].size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "paint") == 0) return paint();
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  if (argc == 2 && std::strcmp(argv[1], "stages") == 0) return stages(20);
  std::fprintf(stderr, "usage: screen_vs_pillow paint | serve | stages\n");
  return 2;
}
