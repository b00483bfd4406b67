#include <spng.h>

#include <memory>

#include "wallpaper/picture.h"

namespace tolvo::wallpaper {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

base::Error spngError(const char* what, int rc) {
  return base::Error(std::string(what) + ": " + spng_strerror(rc));
}

const unsigned char kLogo[] = {
#include "logo_png.inc"
};

}  // namespace

std::span<const std::uint8_t> logoPNG() {
  return {kLogo, sizeof kLogo};
}

base::Result<std::vector<std::uint8_t>> EncodePNG(const Picture& pic) {
  if (pic.width <= 0 || pic.height <= 0 ||
      pic.rgba.size() != std::size_t(pic.width) * pic.height * 4) {
    return base::fail("imagen no válida");
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::fail("sin memoria para el PNG");
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(pic.width);
  ihdr.height = std::uint32_t(pic.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (rc == 0) {
    rc = spng_encode_image(ctx.get(), pic.rgba.data(), pic.rgba.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE);
  }
  if (rc != 0) return base::fail(spngError("no se pudo comprimir PNG", rc));
  std::size_t len = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  if (!buf) return base::fail(spngError("no se pudo comprimir PNG", rc));
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf),
                                static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

base::Result<Picture> decodePNG(std::span<const std::uint8_t> png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return base::fail("sin memoria para el PNG");
  // No picture of ours comes near this; it keeps a damaged header from asking for gigabytes.
  int rc = spng_set_image_limits(ctx.get(), 16384, 16384);
  if (rc == 0) rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  std::size_t size = 0;
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (rc != 0) return base::fail(spngError("PNG no válido", rc));
  Picture pic{int(ihdr.width), int(ihdr.height), std::vector<std::uint8_t>(size)};
  rc = spng_decode_image(ctx.get(), pic.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return base::fail(spngError("PNG no válido", rc));
  return pic;
}

}  // namespace tolvo::wallpaper
