// The cost of the screen commands on the X display in DISPLAY (run it on a 1920 × 1080 Xvfb):
// the capture alone (every band arrived), the whole screenshot and fingerprint commands, and their portable steps on
// a frame already in memory. Peak resident memory is reported with each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include "monitoring/monitoring.h"
#include "monitoring/screen.h"

namespace qv::desktop::screen {
namespace {

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY")) return true;
  state.SkipWithError("DISPLAY is not set");
  return false;
}

// A busy-looking 1920 × 1080 frame: gradients with fine detail, so the encoder has work to do.
const Image& sample_frame() {
  static const Image frame = [] {
    Image f{1920, 1080, 4, {}};
    f.pixels.resize(1920u * 1080 * 4);
    for (std::uint32_t y = 0; y < 1080; ++y)
      for (std::uint32_t x = 0; x < 1920; ++x) {
        std::uint8_t* p = &f.pixels[(std::size_t{y} * 1920 + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 255 / 1919);
        p[1] = static_cast<std::uint8_t>(y * 255 / 1079);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
        p[3] = 255;
      }
    return f;
  }();
  return frame;
}

void BM_CapturePrimaryMonitor(benchmark::State& state) {
  if (!have_display(state)) return;
  for (auto _ : state) {
    Result<Capture> capture = capture_primary_monitor();
    if (!capture) {
      state.SkipWithError(capture.error().c_str());
      break;
    }
    for (std::uint32_t got = 0; got < capture->height;) {  // every band arrived
      Result<Band> band = capture->next();
      if (!band) {
        state.SkipWithError(band.error().c_str());
        break;
      }
      got += band->rows;
    }
  }
  report_peak_memory(state);
}
BENCHMARK(BM_CapturePrimaryMonitor)->Unit(benchmark::kMillisecond);

void BM_CaptureScreenshotCommand(benchmark::State& state) {
  if (!have_display(state)) return;
  std::size_t size = 0;
  for (auto _ : state) {
    Result<std::string> text = capture_screenshot();
    if (!text) state.SkipWithError(text.error().c_str());
    size = text.ok() ? text->size() : 0;
  }
  state.counters["base64_bytes"] = static_cast<double>(size);
  report_peak_memory(state);
}
BENCHMARK(BM_CaptureScreenshotCommand)->Unit(benchmark::kMillisecond);

void BM_ScreenFingerprintCommand(benchmark::State& state) {
  if (!have_display(state)) return;
  for (auto _ : state) {
    Result<std::string> fp = screen_fingerprint();
    if (!fp) state.SkipWithError(fp.error().c_str());
    benchmark::DoNotOptimize(fp);
  }
  report_peak_memory(state);
}
BENCHMARK(BM_ScreenFingerprintCommand)->Unit(benchmark::kMillisecond);

// Scale to 1600 × 900, drop alpha, encode and Base64, on a detailed frame.
void BM_ScreenshotOfFrame(benchmark::State& state) {
  const Image& frame = sample_frame();
  std::size_t size = 0;
  for (auto _ : state) {
    Result<std::string> text = screenshot_of(frame);
    size = text.ok() ? text->size() : 0;
  }
  state.counters["base64_bytes"] = static_cast<double>(size);
  report_peak_memory(state);
}
BENCHMARK(BM_ScreenshotOfFrame)->Unit(benchmark::kMillisecond);

void BM_FingerprintOfFrame(benchmark::State& state) {
  const Image& frame = sample_frame();
  for (auto _ : state) benchmark::DoNotOptimize(fingerprint_of(frame));
  report_peak_memory(state);
}
BENCHMARK(BM_FingerprintOfFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::desktop::screen
