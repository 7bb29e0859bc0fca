// Screenshots and screen fingerprints of the primary monitor. The portable half chooses the
// monitor, scales and converts frames and computes the average hash; the back ends (X11, GDI)
// list and capture monitors and encode JPEG.
#pragma once

#include <cstdint>
#include <functional>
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
  // The whole monitor as an RGBA frame at its own resolution.
  std::function<Result<Image>(const Monitor&)> capture;
};

// The primary monitor (else the first listed) captured as an RGBA frame.
Result<Image> capture_primary_monitor(const CapturePort& port);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The screenshot's size: frames wider than 1600 pixels scaled to 1600 wide, aspect kept.
Size screenshot_size(std::uint32_t width, std::uint32_t height);

// Separable triangle-filter scale on every channel.
Image scale_triangle(const Image& src, std::uint32_t width, std::uint32_t height);
// RGBA to RGB, alpha dropped.
Image drop_alpha(const Image& rgba);
// RGBA to 8-bit grey with the BT.709 luma weights on the stored values.
Image to_grey(const Image& rgba);

// A JPEG stream with its header segments in the order the screenshot has them: APP0, the frame
// header (SOF0), the quantisation tables, the Huffman tables, then the scan as it was. Encoders
// may write the tables before the frame header; a stream it cannot read comes back unchanged.
std::vector<std::uint8_t> order_header_segments(const std::vector<std::uint8_t>& jpeg);

// The 64-bit average hash of an RGBA frame as 16 lower-case hex digits.
Result<std::string> fingerprint_of(const Image& rgba);
// The screenshot of an RGBA frame: bounded to 1600 wide, RGB, JPEG, Base64.
Result<std::string> screenshot_of(const Image& rgba);

// The back ends' parts, one definition per OS.
// The system's monitors for capture_primary_monitor.
Result<Image> capture_primary_monitor();
// A baseline JFIF JPEG at quality 55 without chroma subsampling, of an RGB image; an error text
// (the encoder's description) when it cannot be encoded.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb);

}  // namespace qv::desktop::screen
