#include "screen_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crew.h"

namespace qv::desktop::screen {

namespace {

// The triangle filter's taps along one axis: output sample k reads source samples
// first[k] .. first[k] + count[k] - 1 with the weights at weights[offset[k] ...] (once padded,
// kPadTaps samples from first[k] with the weights at weights[k * kPadTaps ...]).
struct Taps {
  std::vector<std::uint32_t> first, count, offset;
  std::vector<float> weights;
  bool padded = false;  // every output has kPadTaps weights, the last ones 0 where it has fewer
};

// Screenshots reduce by less than 2, so each output sample reads at most this many.
constexpr std::uint32_t kPadTaps = 4;

// Reductions to at most this many rows go down first: the sums of whole rows are that few.
constexpr std::uint32_t kFewRows = 16;

// The taps with every output's weights padded with zeros to kPadTaps, when none has more.
void pad_taps(Taps& t) {
  if (*std::max_element(t.count.begin(), t.count.end()) > kPadTaps) return;
  std::vector<float> weights(t.count.size() * kPadTaps, 0.0f);
  for (std::size_t k = 0; k < t.count.size(); ++k)
    std::copy_n(t.weights.begin() + t.offset[k], t.count[k], weights.begin() + k * kPadTaps);
  t.weights = std::move(weights);
  t.padded = true;
}

Taps triangle_taps(std::uint32_t n, std::uint32_t m) {
  Taps t;
  t.first.resize(m);
  t.count.resize(m);
  t.offset.resize(m);
  double s = static_cast<double>(n) / m;
  double support = std::max(s, 1.0);
  for (std::uint32_t k = 0; k < m; ++k) {
    double c = (k + 0.5) * s - 0.5;
    auto lo = static_cast<std::int64_t>(std::ceil(c - support));
    auto hi = static_cast<std::int64_t>(std::floor(c + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(n) - 1);
    std::vector<double> w;
    double sum = 0;
    std::int64_t first = -1;
    for (std::int64_t j = lo; j <= hi; ++j) {
      double wj = 1.0 - std::abs(static_cast<double>(j) - c) / support;
      if (wj <= 0) {
        if (first >= 0) break;  // past the far end of the window
        continue;
      }
      if (first < 0) first = j;
      w.push_back(wj);
      sum += wj;
    }
    t.first[k] = static_cast<std::uint32_t>(first);
    t.count[k] = static_cast<std::uint32_t>(w.size());
    t.offset[k] = static_cast<std::uint32_t>(t.weights.size());
    for (double wj : w) t.weights.push_back(static_cast<float>(wj / sum));
  }
  return t;
}

std::uint8_t to_level(float v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Four channels as one vector; each lane computes exactly what a float of its own would.
using Lanes = float __attribute__((vector_size(16)));
using Levels = std::int32_t __attribute__((vector_size(16)));

// to_level on each lane: clamped to 0..255, then rounded half up by truncating v + 0.5.
Levels to_levels(Lanes v) {
  const Lanes zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
  v = v < zero ? zero : v;
  v = v > top ? top : v;
  return __builtin_convertvector(v + 0.5f, Levels);
}

// Output pixels k0 .. k1 - 1 of one row of `channels`-float pixels filtered across, into `out`;
// `levels` runs on past the row with kPadTaps pixels of zeros.
void filter_across(const float* levels, std::uint32_t channels, const Taps& t, std::uint32_t k0,
                   std::uint32_t k1, float* out) {
  if (channels == 4 && t.padded) {  // the screenshot's reduction: four pixels each
    // The weights past an output's own are 0, which leaves its sum as it was.
    for (std::uint32_t k = k0; k < k1; ++k, out += 4) {
      const float* w = t.weights.data() + std::size_t{k} * kPadTaps;
      const float* p = levels + static_cast<std::size_t>(t.first[k]) * 4;
      Lanes v0, v1, v2, v3;
      std::memcpy(&v0, p, sizeof v0);
      std::memcpy(&v1, p + 4, sizeof v1);
      std::memcpy(&v2, p + 8, sizeof v2);
      std::memcpy(&v3, p + 12, sizeof v3);
      Lanes acc = Lanes{0, 0, 0, 0} + w[0] * v0;
      acc += w[1] * v1;
      acc += w[2] * v2;
      acc += w[3] * v3;
      std::memcpy(out, &acc, sizeof acc);
    }
    return;
  }
  if (channels == 4) {  // a pixel's four channels in one vector
    for (std::uint32_t k = k0; k < k1; ++k, out += 4) {
      const float* w = t.weights.data() + t.offset[k];
      const float* p = levels + static_cast<std::size_t>(t.first[k]) * 4;
      Lanes acc = {0, 0, 0, 0};
      for (std::uint32_t i = 0; i < t.count[k]; ++i, p += 4) {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        acc += w[i] * v;
      }
      std::memcpy(out, &acc, sizeof acc);
    }
    return;
  }
  for (std::uint32_t k = k0; k < k1; ++k, out += channels) {
    const float* w = t.weights.data() + t.offset[k];
    const float* p = levels + static_cast<std::size_t>(t.first[k]) * channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
      float acc = 0;
      for (std::uint32_t i = 0; i < t.count[k]; ++i) acc += w[i] * p[i * channels + c];
      out[c] = acc;
    }
  }
}

// The four pixels of four bytes at `p` as four lanes each.
void pixel_lanes(const std::uint8_t* p, Lanes v[4]) {
#if defined(__SSE2__)
  // Widened in registers: bytes to 16 bits to 32 bits, then to float.
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
  v[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
  v[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
  v[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
  v[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
#else
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) v[i][c] = p[i * 4 + c];
#endif
}

// filter_across on a row of `n` pixels of four bytes with padded taps, read straight from the
// bytes: the same sums as on the row's levels, without turning the whole row into floats first.
void filter_across_bytes(const std::uint8_t* row, std::uint32_t n, const Taps& t,
                         std::uint32_t k0, std::uint32_t k1, float* out) {
  for (std::uint32_t k = k0; k < k1; ++k, out += 4) {
    const float* w = t.weights.data() + std::size_t{k} * kPadTaps;
    const std::uint32_t first = t.first[k];
    const std::uint8_t* p = row + std::size_t{first} * 4;
    std::uint8_t tail[kPadTaps * 4] = {};  // the row's last pixels, then zeros
    if (first + kPadTaps > n) {
      std::memcpy(tail, p, std::size_t{n - first} * 4);
      p = tail;
    }
    Lanes v[4];
    pixel_lanes(p, v);
    Lanes acc = Lanes{0, 0, 0, 0} + w[0] * v[0];
    acc += w[1] * v[1];
    acc += w[2] * v[2];
    acc += w[3] * v[3];
    std::memcpy(out, &acc, sizeof acc);
  }
}

// Output levels from `len` floats of `acc` (pixels of src.channels floats), the channels in
// src.take's order.
void write_levels(const PixelLayout& src, const float* acc, std::size_t len, std::uint8_t* dst) {
  if (src.channels == 4 && src.take.size() == 3) {  // a frame to RGB
    const std::uint32_t r = src.take[0], g = src.take[1], b = src.take[2];
    for (std::size_t x = 0; x < len; x += 4, dst += 3) {
      dst[0] = to_level(acc[x + r]);
      dst[1] = to_level(acc[x + g]);
      dst[2] = to_level(acc[x + b]);
    }
    return;
  }
  for (std::size_t x = 0; x < len; x += src.channels)
    for (std::uint32_t c : src.take) *dst++ = to_level(acc[x + c]);
}

// Where the processor has wider vectors, the loops below are built for them as well and the
// widest the machine runs is chosen when the program starts: the same sums, more at a time.
#if defined(__x86_64__) && defined(__linux__)
#define QV_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define QV_WIDE_VECTORS
#endif

// sum[x] += w * row[x] for x in b0 .. b1 - 1.
QV_WIDE_VECTORS void add_weighted(float* sum, float w, const std::uint8_t* row, std::size_t b0,
                                  std::size_t b1) {
  for (std::size_t x = b0; x < b1; ++x) sum[x] += w * row[x];
}

// The same into two sums at once, each byte read once.
QV_WIDE_VECTORS void add_weighted2(float* a, float wa, float* b, float wb,
                                   const std::uint8_t* row, std::size_t b0, std::size_t b1) {
  for (std::size_t x = b0; x < b1; ++x) {
    const float v = row[x];
    a[x] += wa * v;
    b[x] += wb * v;
  }
}

// Frames of at least this many pixels are scaled across by several threads.
constexpr std::uint64_t kSharedWork = 1u << 18;
constexpr unsigned kMaxThreads = 4;

}  // namespace

// A reduction to a few rows (the fingerprint's) goes down first, adding each source row into
// the output rows that reach it, so the long sums run along whole rows; any other goes across
// first, keeping rows filtered across only while an output row still reads them, so a large
// frame (a 4K monitor's too) is scaled in a few rows' space, each thread on its own columns.
struct TriangleScaler::Impl {
  // One thread's columns. Across first: output pixels x0 .. x1 - 1, which read source pixels
  // s0 .. s1 - 1. Down first: source bytes b0 .. b1 - 1 of each row.
  struct Slice {
    std::uint32_t x0 = 0, x1 = 0, s0 = 0, s1 = 0;
    std::size_t b0 = 0, b1 = 0;
    std::vector<float> levels;  // a source row as floats, at its own place in the row
    std::vector<float> rows;    // source row j filtered across, in slot j % kept
    std::vector<float> acc;
    std::uint32_t next_out = 0;  // the first output row not yet written
    std::uint32_t lowest = 0;    // down first: the first output row still being summed
  };

  PixelLayout src;
  std::uint32_t width, height, out_ch;
  Taps across, down;
  std::uint32_t kept = 0;
  bool down_first = false;
  std::size_t src_len = 0, padded_len = 0;
  std::vector<float> tall;  // down first: output row k, full width, at k * padded_len
  std::vector<Slice> slices;
  std::unique_ptr<Crew> crew;
  std::uint32_t added = 0;  // source rows added so far
  std::uint32_t ready = 0;  // output rows final before the band in the crew's hands
  Band in_hand;             // the band the crew works on
  Image out;

  Impl(PixelLayout source, std::uint32_t w, std::uint32_t h)
      : src(std::move(source)), width(w), height(h),
        out_ch(static_cast<std::uint32_t>(src.take.size())) {
    out = Image{width, height, out_ch, {}};
    if (empty()) return;
    across = triangle_taps(src.width, width);
    if (src.channels == 4) pad_taps(across);
    down = triangle_taps(src.height, height);
    if (src.channels == 4 && out_ch == 3) pad_taps(down);
    kept = *std::max_element(down.count.begin(), down.count.end());
    down_first = kept > kPadTaps && height <= kFewRows;
    const std::uint32_t ch = src.channels;
    src_len = std::size_t{src.width} * ch;
    padded_len = src_len + std::size_t{kPadTaps} * ch;
    out.pixels.resize(std::size_t{width} * height * out_ch);

    // A large frame is worked on by threads of its own, each on a range of columns, while the
    // caller waits for the next band. A reduction to a few rows costs little a row and stays on
    // the caller's thread, next to the bands it reads.
    const bool shared = !down_first && std::uint64_t{src.width} * src.height >= kSharedWork;
    unsigned n = 1;
    if (shared) {
      n = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
      n = std::min(n, std::max(1u, width / 64));
    }
    slices.resize(n);
    if (down_first) tall.assign(padded_len * height, 0.0f);
    for (unsigned i = 0; i < n; ++i) {
      Slice& s = slices[i];
      if (down_first) {
        s.b0 = std::size_t{src.width} * i / n * ch;
        s.b1 = std::size_t{src.width} * (i + 1) / n * ch;
        continue;
      }
      s.x0 = static_cast<std::uint32_t>(std::uint64_t{width} * i / n);
      s.x1 = static_cast<std::uint32_t>(std::uint64_t{width} * (i + 1) / n);
      s.s0 = across.first[s.x0];
      for (std::uint32_t k = s.x0; k < s.x1; ++k)
        s.s1 = std::max(s.s1, across.first[k] + (across.padded ? kPadTaps : across.count[k]));
      s.s1 = std::min(s.s1, src.width);
      const std::size_t len = std::size_t{s.x1 - s.x0} * ch;
      s.levels.assign(padded_len, 0.0f);
      s.rows.assign(len * kept, 0.0f);
      s.acc.assign(len, 0.0f);
    }
    if (shared) crew = std::make_unique<Crew>(n);
  }

  // Waits for the crew to be done with the band in its hands, and lets that band go.
  void settle() {
    if (crew) crew->wait();
    in_hand = Band{};
    if (!down_first)
      while (ready < height && down.first[ready] + down.count[ready] <= added) ++ready;
  }

  ~Impl() {
    if (crew) crew->wait();  // before what the crew works on goes
  }

  bool empty() const { return width == 0 || height == 0 || src.width == 0 || src.height == 0; }

  // Source rows first .. first + rows - 1 into the slice's columns.
  void add(Slice& s, std::uint32_t first, const std::uint8_t* pixels, std::size_t stride,
           std::uint32_t rows) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t j = first + r;
      const std::uint8_t* row = pixels + r * stride;
      if (down_first)
        sum_down(s, j, row);
      else
        filter_row(s, j, row);
    }
  }

  void sum_down(Slice& s, std::uint32_t j, const std::uint8_t* row) {
    while (s.lowest < height && down.first[s.lowest] + down.count[s.lowest] <= j) ++s.lowest;
    float* sums[2];
    float weights[2];
    unsigned reached = 0;
    for (std::uint32_t k = s.lowest; k < height && down.first[k] <= j; ++k) {
      if (j >= down.first[k] + down.count[k]) continue;
      const float w = down.weights[down.offset[k] + (j - down.first[k])];
      float* sum = tall.data() + k * padded_len;
      if (reached < 2) {
        sums[reached] = sum;
        weights[reached++] = w;
        continue;
      }
      add_weighted(sum, w, row, s.b0, s.b1);
    }
    if (reached == 2)  // the usual case: the row reaches two output rows
      add_weighted2(sums[0], weights[0], sums[1], weights[1], row, s.b0, s.b1);
    else if (reached == 1)
      add_weighted(sums[0], weights[0], row, s.b0, s.b1);
  }

  void filter_row(Slice& s, std::uint32_t j, const std::uint8_t* row) {
    const std::uint32_t ch = src.channels;
    const std::size_t len = std::size_t{s.x1 - s.x0} * ch;
    float* filtered = s.rows.data() + (j % kept) * len;
    if (ch == 4 && across.padded) {
      filter_across_bytes(row, src.width, across, s.x0, s.x1, filtered);
    } else {
      for (std::size_t x = std::size_t{s.s0} * ch; x < std::size_t{s.s1} * ch; ++x)
        s.levels[x] = row[x];
      filter_across(s.levels.data(), ch, across, s.x0, s.x1, filtered);
    }
    while (s.next_out < height && down.first[s.next_out] + down.count[s.next_out] <= j + 1)
      write_down(s, s.next_out++);
  }

  // Output row k of the slice's columns, from its source rows filtered across.
  void write_down(Slice& s, std::uint32_t k) {
    const std::size_t len = std::size_t{s.x1 - s.x0} * src.channels;
    std::uint8_t* dst = out.pixels.data() + (std::size_t{k} * width + s.x0) * out_ch;
    const std::uint32_t first = down.first[k];
    if (down.padded) {  // a frame to RGB, each output row from kPadTaps rows
      const float* w = down.weights.data() + std::size_t{k} * kPadTaps;
      const float* r[kPadTaps];
      for (std::uint32_t i = 0; i < kPadTaps; ++i)
        r[i] = s.rows.data() + ((first + i) % kept) * len;  // weight 0 past the row's own
      const std::uint32_t cr = src.take[0], cg = src.take[1], cb = src.take[2];
      for (std::size_t x = 0; x < len; x += 4, dst += 3) {
        Lanes v[kPadTaps];
        for (std::uint32_t i = 0; i < kPadTaps; ++i) std::memcpy(&v[i], r[i] + x, sizeof v[i]);
        Lanes sum = Lanes{0, 0, 0, 0} + w[0] * v[0];
        sum += w[1] * v[1];
        sum += w[2] * v[2];
        sum += w[3] * v[3];
        const Levels q = to_levels(sum);
        dst[0] = static_cast<std::uint8_t>(q[cr]);
        dst[1] = static_cast<std::uint8_t>(q[cg]);
        dst[2] = static_cast<std::uint8_t>(q[cb]);
      }
      return;
    }
    std::fill(s.acc.begin(), s.acc.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[k];
    for (std::uint32_t i = 0; i < down.count[k]; ++i) {
      const float* row = s.rows.data() + ((first + i) % kept) * len;
      for (std::size_t x = 0; x < len; ++x) s.acc[x] += w[i] * row[x];
    }
    write_levels(src, s.acc.data(), len, dst);
  }
};

TriangleScaler::TriangleScaler(PixelLayout source, std::uint32_t width, std::uint32_t height)
    : impl_(std::make_unique<Impl>(std::move(source), width, height)) {}

TriangleScaler::~TriangleScaler() = default;

void TriangleScaler::add(Band band) {
  Impl& m = *impl_;
  m.settle();
  const std::uint32_t rows = std::min(band.rows, m.src.height - std::min(m.added, m.src.height));
  if (m.empty() || rows == 0) return;
  const std::uint32_t first = m.added;
  m.added += rows;
  if (!m.crew) {
    m.add(m.slices[0], first, band.pixels, band.stride, rows);
    return;
  }
  m.in_hand = std::move(band);
  m.crew->start([&m, first, rows](unsigned i) {
    m.add(m.slices[i], first, m.in_hand.pixels, m.in_hand.stride, rows);
  });
}

void TriangleScaler::add(const std::uint8_t* pixels, std::size_t stride, std::uint32_t rows) {
  add(Band{impl_->added, rows, stride, pixels, nullptr});
  impl_->settle();
}

std::uint32_t TriangleScaler::rows_ready() const { return impl_->ready; }

const Image& TriangleScaler::image() const { return impl_->out; }

Image TriangleScaler::finish() {
  Impl& m = *impl_;
  m.settle();
  if (!m.empty() && m.down_first) {
    std::vector<float> acc(std::size_t{m.width} * m.src.channels);
    for (std::uint32_t k = 0; k < m.height; ++k) {
      filter_across(m.tall.data() + k * m.padded_len, m.src.channels, m.across, 0, m.width,
                    acc.data());
      write_levels(m.src, acc.data(), acc.size(),
                   m.out.pixels.data() + std::size_t{k} * m.width * m.out_ch);
    }
  }
  m.ready = m.height;
  return std::move(m.out);
}

}  // namespace qv::desktop::screen
