// The screenshot's JPEG writer on every OS: libjpeg-turbo's compressor writing baseline JFIF at
// quality 55 without chroma subsampling into memory. The Linux build links Debian's
// libjpeg62-turbo, the Windows build the same library compiled from Debian's source, so one image
// gives the same stream on both.
#include "screen.h"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <fmt/format.h>

namespace qv::desktop::screen {

namespace {

// The largest side a JPEG frame header can hold (libjpeg itself stops a little short of it).
constexpr std::uint32_t kMaxSide = 65535;

// libjpeg reports errors by calling error_exit, which must not return: it jumps back here.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// libjpeg's compressor writing into memory. Each step sets the point an error jumps back to;
// only trivially destructible objects live in those frames, so the jump leaves nothing behind.
// After a failure no step calls libjpeg again.
class LibjpegWriter final : public JpegWriter {
 public:
  LibjpegWriter() {
    cinfo_.err = jpeg_std_error(&error_.mgr);
    error_.mgr.error_exit = jpeg_error_exit;
  }
  ~LibjpegWriter() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
    std::free(out_);
  }
  LibjpegWriter(const LibjpegWriter&) = delete;
  LibjpegWriter& operator=(const LibjpegWriter&) = delete;

  Result<void> start(std::uint32_t width, std::uint32_t height) {
    if (setjmp(error_.jump)) return failed();
    jpeg_create_compress(&cinfo_);
    created_ = true;
    jpeg_mem_dest(&cinfo_, &out_, &size_);
    cinfo_.image_width = width;
    cinfo_.image_height = height;
    cinfo_.input_components = 3;
    cinfo_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo_);  // JFIF, standard Huffman tables, no restart markers
    jpeg_set_quality(&cinfo_, 55, TRUE);
    cinfo_.JFIF_major_version = 1;
    cinfo_.JFIF_minor_version = 2;
    cinfo_.density_unit = 0;
    cinfo_.X_density = 1;
    cinfo_.Y_density = 1;
    for (int c = 0; c < 3; ++c) {  // 4:4:4
      cinfo_.comp_info[c].h_samp_factor = 1;
      cinfo_.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo_, TRUE);
    return {};
  }

  Result<void> write(const std::uint8_t* rgb, std::uint32_t rows) override {
    if (!error_text_.empty()) return err(error_text_);
    if (setjmp(error_.jump)) return failed();
    const std::size_t stride = std::size_t{cinfo_.image_width} * 3;
    constexpr std::uint32_t kBatch = 16;
    JSAMPROW batch[kBatch];
    for (std::uint32_t done = 0; done < rows;) {
      const std::uint32_t n = std::min(kBatch, rows - done);
      for (std::uint32_t i = 0; i < n; ++i)
        batch[i] = const_cast<JSAMPROW>(rgb + (done + i) * stride);
      done += jpeg_write_scanlines(&cinfo_, batch, n);
    }
    return {};
  }

  Result<std::vector<std::uint8_t>> finish() override {
    if (!error_text_.empty()) return err(error_text_);
    if (setjmp(error_.jump)) return err(failed().error());
    jpeg_finish_compress(&cinfo_);
    return std::vector<std::uint8_t>(out_, out_ + size_);
  }

 private:
  Result<void> failed() {
    error_text_ = error_.message;
    return err(error_text_);
  }

  jpeg_compress_struct cinfo_{};
  JpegError error_{};
  bool created_ = false;
  unsigned char* out_ = nullptr;
  unsigned long size_ = 0;
  std::string error_text_;
};

}  // namespace

Status jpeg_size_check(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return err(
        fmt::format("image of {}x{} pixels is outside 1..{} a side", width, height, kMaxSide));
  return {};
}

Result<std::unique_ptr<JpegWriter>> start_jpeg(std::uint32_t width, std::uint32_t height) {
  if (Status fits = jpeg_size_check(width, height); !fits) return err(fits.error());
  auto writer = std::make_unique<LibjpegWriter>();
  if (Result<void> started = writer->start(width, height); !started) return err(started.error());
  return std::unique_ptr<JpegWriter>(std::move(writer));
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb) {
  Result<std::unique_ptr<JpegWriter>> writer = start_jpeg(rgb.width, rgb.height);
  if (!writer) return err(writer.error());
  if (Result<void> written = (*writer)->write(rgb.pixels.data(), rgb.height); !written)
    return err(written.error());
  return (*writer)->finish();
}

}  // namespace qv::desktop::screen
