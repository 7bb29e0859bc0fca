// The Windows screen back end: monitors from EnumDisplayMonitors, the primary's pixels copied
// from the screen with GDI, and JPEG from the Windows Imaging Component.
#include "screen.h"

#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "qv/os_error.h"

namespace qv::desktop::screen {

namespace {

using Microsoft::WRL::ComPtr;

// Releases a GDI or COM resource when the scope ends.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

HMONITOR handle_of(const Monitor& m) {
  return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(m.handle));
}

BOOL CALLBACK add_monitor(HMONITOR h, HDC, LPRECT r, LPARAM list) {
  reinterpret_cast<std::vector<Monitor>*>(list)->push_back(
      {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)), r->left, r->top,
       static_cast<std::uint32_t>(r->right - r->left),
       static_cast<std::uint32_t>(r->bottom - r->top)});
  return TRUE;
}

Result<std::vector<Monitor>> list_monitors() {
  std::vector<Monitor> list;
  if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list)))
    return err(last_os_error());
  return list;
}

Result<bool> is_primary(const Monitor& m) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle_of(m), &info)) return err(last_os_error());
  return (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
}

Result<Image> capture(const Monitor& m) {
  if (m.width == 0 || m.height == 0) return err("the monitor has no area");
  HDC screen = GetDC(nullptr);
  if (!screen) return err(last_os_error());
  Defer release_screen{[&] { ReleaseDC(nullptr, screen); }};
  HDC mem = CreateCompatibleDC(screen);
  if (!mem) return err(last_os_error());
  Defer delete_mem{[&] { DeleteDC(mem); }};

  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = static_cast<LONG>(m.width);
  bmi.bmiHeader.biHeight = -static_cast<LONG>(m.height);  // rows top to bottom
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) return err(last_os_error());
  Defer delete_bitmap{[&] { DeleteObject(bitmap); }};
  HGDIOBJ previous = SelectObject(mem, bitmap);
  Defer deselect{[&] { SelectObject(mem, previous); }};
  if (!BitBlt(mem, 0, 0, static_cast<int>(m.width), static_cast<int>(m.height), screen, m.x, m.y,
              SRCCOPY | CAPTUREBLT))
    return err(last_os_error());
  GdiFlush();

  Image frame{m.width, m.height, 4, {}};
  const std::size_t n = static_cast<std::size_t>(m.width) * m.height;
  frame.pixels.resize(n * 4);
  const auto* s = static_cast<const std::uint8_t*>(bits);  // B, G, R, unused
  std::uint8_t* d = frame.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += 4, d += 4) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = 255;
  }
  return frame;
}

std::string hresult_text(const char* step, HRESULT hr) {
  return fmt::format("{}: {}", step, os_error_text(static_cast<int>(hr)));
}

}  // namespace

Result<Capture> capture_primary_monitor() {
  auto capture_frame = [](const Monitor& m) -> Result<Capture> {
    Result<Image> rgba = capture(m);
    if (!rgba) return err(rgba.error());
    return capture_of(frame_of(std::move(*rgba)));
  };
  CapturePort port{list_monitors, is_primary, capture_frame};
  return capture_primary_monitor(port);
}

namespace {

// The screenshot's APP0 is JFIF 1.02 without density units at 1:1 and no thumbnail. WIC writes
// the JFIF segment with its own version and the frame's resolution in dots per inch, and has
// no setting for either: the segment it wrote is replaced (or, when it wrote none, one is put
// after the start-of-image marker).
std::vector<std::uint8_t> with_plain_jfif(std::vector<std::uint8_t> jpeg) {
  static constexpr std::uint8_t kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F', 0x00,
                                           0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return jpeg;
  std::size_t keep_from = 2;
  if (jpeg[2] == 0xFF && jpeg[3] == 0xE0 && jpeg.size() >= 6) {
    std::size_t length = (static_cast<std::size_t>(jpeg[4]) << 8) | jpeg[5];
    if (jpeg.size() >= 4 + length && length >= 7 && std::equal(jpeg.begin() + 6, jpeg.begin() + 11,
                                                                 kApp0 + 4))
      keep_from = 4 + length;
  }
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), std::begin(kApp0), std::end(kApp0));
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep_from), jpeg.end());
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb) {
  // COM for this call; a thread already in another apartment (the shell's) keeps it.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Defer uninit{[&] {
    if (SUCCEEDED(init)) CoUninitialize();
  }};
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return err(hresult_text("COM", init));

  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return err(hresult_text("imaging factory", hr));
  ComPtr<IStream> stream;
  hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return err(hresult_text("memory stream", hr));
  ComPtr<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (FAILED(hr)) return err(hresult_text("encoder", hr));

  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  hr = encoder->CreateNewFrame(&frame, &options);
  if (FAILED(hr)) return err(hresult_text("frame", hr));
  PROPBAG2 names[2] = {};
  names[0].pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  names[1].pstrName = const_cast<LPOLESTR>(L"JpegYCrCbSubsampling");
  VARIANT values[2];
  VariantInit(&values[0]);
  VariantInit(&values[1]);
  values[0].vt = VT_R4;
  values[0].fltVal = 0.55f;
  values[1].vt = VT_UI1;
  values[1].bVal = WICJpegYCrCbSubsampling444;
  hr = options->Write(2, names, values);
  if (FAILED(hr)) return err(hresult_text("encoder options", hr));
  hr = frame->Initialize(options.Get());
  if (SUCCEEDED(hr)) hr = frame->SetSize(rgb.width, rgb.height);
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return err(hresult_text("frame set-up", hr));
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
    return err("the JPEG encoder does not take 24-bit BGR pixels");

  // The encoder takes blue, green, red; rows padded to four bytes.
  const UINT stride = (rgb.width * 3 + 3) & ~3u;
  std::vector<BYTE> bgr(static_cast<std::size_t>(stride) * rgb.height);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    const std::uint8_t* s = rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width * 3;
    BYTE* d = bgr.data() + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < rgb.width; ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  hr = frame->WritePixels(rgb.height, stride, static_cast<UINT>(bgr.size()), bgr.data());
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (FAILED(hr)) return err(hresult_text("encode", hr));

  HGLOBAL memory = nullptr;
  hr = GetHGlobalFromStream(stream.Get(), &memory);
  if (FAILED(hr)) return err(hresult_text("memory stream", hr));
  STATSTG stat{};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return err(hresult_text("memory stream", hr));
  const auto* data = static_cast<const std::uint8_t*>(GlobalLock(memory));
  if (!data) return err(last_os_error());
  std::vector<std::uint8_t> bytes(data, data + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return with_plain_jfif(std::move(bytes));
}

namespace {

// WIC encodes a whole image, so the rows are gathered first.
class GatheringWriter final : public JpegWriter {
 public:
  GatheringWriter(std::uint32_t width, std::uint32_t height) : rgb_{width, height, 3, {}} {
    rgb_.pixels.reserve(std::size_t{width} * height * 3);
  }
  Status write(const std::uint8_t* rgb, std::uint32_t rows) override {
    rgb_.pixels.insert(rgb_.pixels.end(), rgb, rgb + std::size_t{rows} * rgb_.width * 3);
    return {};
  }
  Result<std::vector<std::uint8_t>> finish() override { return encode_jpeg(rgb_); }

 private:
  Image rgb_;
};

}  // namespace

Result<std::unique_ptr<JpegWriter>> start_jpeg(std::uint32_t width, std::uint32_t height) {
  return std::unique_ptr<JpegWriter>(std::make_unique<GatheringWriter>(width, height));
}

}  // namespace qv::desktop::screen
