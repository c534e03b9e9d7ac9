// The default window icon: a white "V" on the product's teal, drawn at compile time so the
// pixels are constant data without a binary blob in the tree.
#include "window_icon.h"

#include <array>
#include <cstdint>

namespace varlo::context {
namespace {

constexpr int size = 32;

// Distance-based strokes of the "V": two lines from the top corners to the bottom middle.
constexpr bool on_stroke(int x, int y) {
  if (y < 7 || y > 25) return false;
  const int row = y - 7;                  // 0..18
  const int left = 7 + (row * 9) / 18;    // from x=7 at the top to x=16 at the bottom
  const int right = 24 - (row * 9) / 18;  // from x=24 to x=15
  return (x >= left && x <= left + 2) || (x >= right - 2 && x <= right);
}

constexpr std::array<std::uint8_t, size * size * 4> draw() {
  std::array<std::uint8_t, size * size * 4> pixels{};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const auto i = static_cast<std::size_t>((y * size + x) * 4);
      const bool stroke = on_stroke(x, y);
      pixels[i + 0] = stroke ? 0xFF : 0x1F;
      pixels[i + 1] = stroke ? 0xFF : 0x6F;
      pixels[i + 2] = stroke ? 0xFF : 0x8B;
      pixels[i + 3] = 0xFF;  // fully opaque everywhere
    }
  }
  return pixels;
}

constexpr auto pixels = draw();

}  // namespace

WindowIcon default_window_icon() {
  return WindowIcon{size, size, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

}  // namespace varlo::context
