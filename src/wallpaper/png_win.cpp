// PNG in the Windows build: WIC decodes (it is part of the system) and a small writer over zlib
// encodes, so that the level is the fastest one (WIC's encoder has no level to choose).
#include <windows.h>
#include <wincodec.h>
#include <zlib.h>

#include <cstring>

#include "resource_ids.h"
#include "wallpaper/picture.h"

namespace tolvo::wallpaper {

namespace {

template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

void be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
           std::size_t len) {
  be32(out, std::uint32_t(len));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (len) out.insert(out.end(), data, data + len);
  uLong crc = crc32(0, out.data() + start, uInt(out.size() - start));
  be32(out, std::uint32_t(crc));
}

std::string hresult(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

}  // namespace

std::span<const std::uint8_t> logoPNG() {
  HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC res = ::FindResourceW(self, MAKEINTRESOURCEW(TOLVO_LOGO_PNG), RT_RCDATA);
  if (!res) return {};
  HGLOBAL data = ::LoadResource(self, res);
  const void* bytes = data ? ::LockResource(data) : nullptr;
  if (!bytes) return {};
  return {static_cast<const std::uint8_t*>(bytes), std::size_t(::SizeofResource(self, res))};
}

base::Result<std::vector<std::uint8_t>> EncodePNG(const Picture& pic) {
  if (pic.width <= 0 || pic.height <= 0 ||
      pic.rgba.size() != std::size_t(pic.width) * pic.height * 4) {
    return base::fail("imagen no válida");
  }
  // Rows with filter type 0 in front, deflated at the fastest level.
  const std::size_t row = std::size_t(pic.width) * 4;
  std::vector<std::uint8_t> raw((row + 1) * pic.height);
  for (int y = 0; y < pic.height; ++y) {
    raw[(row + 1) * y] = 0;
    std::memcpy(&raw[(row + 1) * y + 1], &pic.rgba[row * y], row);
  }
  uLongf zlen = compressBound(uLong(raw.size()));
  std::vector<std::uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), Z_BEST_SPEED) != Z_OK) {
    return base::fail("no se pudo comprimir PNG");
  }
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, std::uint32_t(pic.width));
  be32(ihdr, std::uint32_t(pic.height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(out, "IHDR", ihdr.data(), ihdr.size());
  chunk(out, "IDAT", z.data(), zlen);
  chunk(out, "IEND", nullptr, 0);
  return out;
}

base::Result<Picture> decodePNG(std::span<const std::uint8_t> png) {
  if (png.empty()) return base::fail("PNG no válido: vacío");
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) ::CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};
  Com<IWICImagingFactory> f;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(f.put()));
  if (FAILED(hr)) return base::fail("WIC no está disponible: " + hresult(hr));
  Com<IWICStream> stream;
  hr = f->CreateStream(stream.put());
  if (SUCCEEDED(hr)) {
    hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), DWORD(png.size()));
  }
  Com<IWICBitmapDecoder> dec;
  if (SUCCEEDED(hr)) {
    hr = f->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, dec.put());
  }
  Com<IWICBitmapFrameDecode> frame;
  if (SUCCEEDED(hr)) hr = dec->GetFrame(0, frame.put());
  Com<IWICFormatConverter> conv;
  if (SUCCEEDED(hr)) hr = f->CreateFormatConverter(conv.put());
  if (SUCCEEDED(hr)) {
    hr = conv->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr,
                          0.0, WICBitmapPaletteTypeCustom);
  }
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = conv->GetSize(&w, &h);
  if (FAILED(hr)) return base::fail("PNG no válido: " + hresult(hr));
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return base::fail("PNG no válido: tamaño");
  Picture pic{int(w), int(h), std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  hr = conv->CopyPixels(nullptr, w * 4, UINT(pic.rgba.size()), pic.rgba.data());
  if (FAILED(hr)) return base::fail("PNG no válido: " + hresult(hr));
  return pic;
}

}  // namespace tolvo::wallpaper
