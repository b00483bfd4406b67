// The plain desktop's picture: the dark blue background with the product logo in the middle,
// scaled to the screen and encoded as PNG.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tolvo::wallpaper {

// The background and desktop colour, RGB(11, 37, 69), as a Windows COLORREF (0x00BBGGRR).
inline constexpr std::uint32_t kPlainColor = 0x45250B;

// Four bytes a pixel, R G B A, rows top to bottom without padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Where the logo goes and how large it is; w and h are 0 when the picture is too small for one.
struct LogoBox {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const LogoBox&, const LogoBox&) = default;
};

// The logo is 30 % of the picture's height, its width from its aspect ratio, at most 80 % of the
// picture's width (the height then follows the ratio), centred; sides of 7 pixels or less: none.
LogoBox logoBox(int width, int height, int logoW, int logoH);

// The screen size a picture is made for, with absurd sizes replaced by 1920 x 1080.
struct Size {
  int width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size pictureSize(int width, int height);

// Area resampling of a straight-alpha RGBA picture, horizontal pass then vertical, on
// premultiplied values; the result is premultiplied.
Picture resample(const Picture& src, int width, int height);

// The plain-desktop picture for a screen of width x height (opaque, straight alpha).
base::Result<Picture> Compose(int width, int height);

// PNG at the fastest compression level.
base::Result<std::vector<std::uint8_t>> EncodePNG(const Picture& pic);
// Any PNG, as straight-alpha RGBA.
base::Result<Picture> decodePNG(std::span<const std::uint8_t> png);

// The logo the program carries (a PNG file's bytes); empty when it cannot be found.
std::span<const std::uint8_t> logoPNG();

}  // namespace tolvo::wallpaper
