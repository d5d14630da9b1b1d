#include "icon.hpp"

#include <array>
#include <cstdint>

namespace roamlet {
namespace {

constexpr int side = 32;

// 32 × 32 RGBA pixels (4096 bytes), made at compile time. Edge pixels get the share of 4 × 4
// sample points that fall inside the disc as their opacity, so the rim is smooth.
constexpr std::array<std::uint8_t, side * side * 4> make_pixels() {
  std::array<std::uint8_t, side * side * 4> px{};
  constexpr double centre = side / 2.0;
  constexpr double radius_sq = (side / 2.0 - 0.5) * (side / 2.0 - 0.5);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double dx = x + (sx + 0.5) / 4 - centre;
          const double dy = y + (sy + 0.5) / 4 - centre;
          inside += dx * dx + dy * dy <= radius_sq;
        }
      }
      auto* p = &px[(y * side + x) * 4];
      p[0] = 0x25, p[1] = 0x63, p[2] = 0xeb, p[3] = static_cast<std::uint8_t>(inside * 255 / 16);
    }
  }
  return px;
}

constexpr auto pixels = make_pixels();

}  // namespace

GObjectPtr<GdkPixbuf> window_icon() {
  // The pixels are static, so the pixbuf borrows them and frees nothing.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side,
                                                        side * 4, nullptr, nullptr));
}

}  // namespace roamlet
