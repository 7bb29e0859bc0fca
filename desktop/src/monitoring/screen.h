// Screenshots and screen fingerprints of the primary monitor. The portable half chooses the
// monitor, scales and converts frames, computes the average hash and writes the JPEG
// (libjpeg-turbo on every OS); the back ends (X11, GDI) list and capture monitors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/result.h"

namespace qv::desktop::screen {

// Pixels top to bottom, left to right, `channels` bytes each (4: RGBA, 3: RGB, 1: grey).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 4;
  std::vector<std::uint8_t> pixels;
};

// The byte order of a captured pixel: red, green, blue, alpha; or blue, green, red and an unused
// byte, the form X servers and GDI keep 24-bit colour in.
enum class PixelOrder : std::uint8_t { rgba, bgrx };

// A captured monitor as the back end holds it: `height` rows `stride` bytes apart, each of
// `width` pixels of four bytes in `order`. The pixels stay readable while `owner` lives (the
// back end's capture buffer, or an Image).
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  PixelOrder order = PixelOrder::rgba;
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> owner;
};
// An RGBA image as a frame that owns it.
Frame frame_of(Image rgba);
// A frame reading an RGBA image that outlives it.
Frame view_of(const Image& rgba);

// Rows `top` .. `top` + `rows` - 1 of a captured monitor, `stride` bytes apart. The pixels stay
// readable while `owner` lives.
struct Band {
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
  std::size_t stride = 0;
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> owner;
};

// A captured monitor as the back end delivers it: `width` × `height` pixels of four bytes in
// `order`, in bands from the top down that hold every row once. next() waits for the next band
// and gives it, or a description of why the capture broke off.
struct Capture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelOrder order = PixelOrder::rgba;
  std::function<Result<Band>()> next;
};
// A frame held in memory as a capture of one band; the capture keeps the frame's owner.
Capture capture_of(Frame frame);

// One monitor as the back end lists it: `handle` means something only to that back end.
struct Monitor {
  std::uint64_t handle = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the screen services need of the system's screen.
struct CapturePort {
  // Monitors in the system's order, or a description of why they cannot be listed.
  std::function<Result<std::vector<Monitor>>()> list_monitors;
  // Whether the monitor is the primary one, or a description of why that is unknown.
  std::function<Result<bool>(const Monitor&)> is_primary;
  // The whole monitor at its own resolution.
  std::function<Result<Capture>(const Monitor&)> capture;
};

// The primary monitor (else the first listed) captured.
Result<Capture> capture_primary_monitor(const CapturePort& port);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The screenshot's size: frames wider than 1600 pixels scaled to 1600 wide, aspect kept.
Size screenshot_size(std::uint32_t width, std::uint32_t height);

// Separable triangle-filter scale on every channel.
Image scale_triangle(const Image& src, std::uint32_t width, std::uint32_t height);
// The same scale of a frame's red, green and blue, as an RGB image: the pixels of
// scale_triangle(drop_alpha(...)) in one pass over the frame.
Image scale_to_rgb(const Frame& frame, std::uint32_t width, std::uint32_t height);
// A frame's red, green and blue as an RGB image.
Image rgb_of(const Frame& frame);
// RGBA to RGB, alpha dropped.
Image drop_alpha(const Image& rgba);
// RGBA to 8-bit grey with the BT.709 luma weights on the stored values.
Image to_grey(const Image& rgba);

// A JPEG stream with its header segments in the order the screenshot has them: APP0, the frame
// header (SOF0), the quantisation tables, the Huffman tables, then the scan as it was. Encoders
// may write the tables before the frame header; a stream it cannot read comes back unchanged.
std::vector<std::uint8_t> order_header_segments(const std::vector<std::uint8_t>& jpeg);

// The 64-bit average hash of a capture as 16 lower-case hex digits; a capture that breaks off
// gives "capture failed: " and its description.
Result<std::string> fingerprint_of(Capture& capture);
Result<std::string> fingerprint_of(const Frame& frame);
Result<std::string> fingerprint_of(const Image& rgba);
// The screenshot of a capture: bounded to 1600 wide, RGB, JPEG, Base64.
Result<std::string> screenshot_of(Capture& capture);
Result<std::string> screenshot_of(const Frame& frame);
Result<std::string> screenshot_of(const Image& rgba);

// The back end's part, one definition per OS: the system's monitors for capture_primary_monitor.
Result<Capture> capture_primary_monitor();

// The JPEG writer, the same on every OS.
// Whether the writer takes an image of this size (1 to 65,535 pixels a side), or its refusal.
Status jpeg_size_check(std::uint32_t width, std::uint32_t height);
// A baseline JFIF JPEG at quality 55 without chroma subsampling, of an RGB image; an error text
// (the encoder's description) when it cannot be encoded.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb);

// The same encoder fed an image's rows from the top down as they are ready.
class JpegWriter {
 public:
  virtual ~JpegWriter() = default;
  // The next `rows` rows of the image, RGB, one after another.
  virtual Status write(const std::uint8_t* rgb, std::uint32_t rows) = 0;
  // The stream, once every row has been written.
  virtual Result<std::vector<std::uint8_t>> finish() = 0;
};
Result<std::unique_ptr<JpegWriter>> start_jpeg(std::uint32_t width, std::uint32_t height);

}  // namespace qv::desktop::screen
