// The screen services' triangle filter, fed a frame's rows band by band as they arrive, with
// large frames split by columns over a few threads of the call's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "screen.h"

namespace qv::desktop::screen {

// The pixels a scale reads: `width` × `height` pixels of `channels` bytes, of which output
// channel c takes byte take[c].
struct PixelLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 4;
  std::vector<std::uint32_t> take;
};

// Separable triangle filter: one pass along each axis, each output sample summed over its
// source samples in order, whatever the bands the rows come in and however many threads share
// the work.
class TriangleScaler {
 public:
  TriangleScaler(PixelLayout source, std::uint32_t width, std::uint32_t height);
  ~TriangleScaler();
  TriangleScaler(const TriangleScaler&) = delete;
  TriangleScaler& operator=(const TriangleScaler&) = delete;

  // The next band of source rows, from the top down. A large frame's band is worked on by the
  // scaler's threads after this returns, and its owner held until they are done with it.
  void add(Band band);
  // The next `rows` source rows, `stride` bytes apart, read before this returns.
  void add(const std::uint8_t* pixels, std::size_t stride, std::uint32_t rows);
  // How many rows of image() from the top are final: those whose source rows were all in the
  // bands before the last one added.
  std::uint32_t rows_ready() const;
  const Image& image() const;
  // The scaled image, once every source row has been added.
  Image finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::desktop::screen
