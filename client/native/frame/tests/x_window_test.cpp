// Which window visuals the framebuffer's pixels can be put into, and how they are
// converted for them.

#include <gtest/gtest.h>
#include <X11/X.h>
#include <X11/Xlib.h>

#include <array>
#include <vector>

#include "client/native/frame/x_window.hpp"

namespace qm::native {
namespace {

TEST(WindowPixelOrder, OnlyWholeBytesPerColourInTheImageByteOrderOfTheClient) {
  struct Case {
    const char* what;
    int visual_class, depth;
    unsigned long red, green, blue;
    int byte_order;
    std::optional<WindowPixelOrder> order;
  };
  const Case cases[] = {
      {"24-bit TrueColor, blue in the low byte (the common one)", TrueColor, 24, 0xff0000, 0xff00, 0xff, LSBFirst,
       WindowPixelOrder::Bgrx},
      {"32-bit with alpha, same masks", TrueColor, 32, 0xff0000, 0xff00, 0xff, LSBFirst, WindowPixelOrder::Bgrx},
      {"DirectColor, same masks", DirectColor, 24, 0xff0000, 0xff00, 0xff, LSBFirst, WindowPixelOrder::Bgrx},
      {"red in the low byte", TrueColor, 24, 0xff, 0xff00, 0xff0000, LSBFirst, WindowPixelOrder::Rgbx},
      {"big-endian images", TrueColor, 24, 0xff0000, 0xff00, 0xff, MSBFirst, std::nullopt},
      {"16-bit 565", TrueColor, 16, 0xf800, 0x07e0, 0x001f, LSBFirst, std::nullopt},
      {"30-bit colour", TrueColor, 30, 0x3ff00000, 0xffc00, 0x3ff, LSBFirst, std::nullopt},
      {"green elsewhere", TrueColor, 24, 0xff0000, 0xff, 0xff00, LSBFirst, std::nullopt},
      {"a colour map", PseudoColor, 24, 0xff0000, 0xff00, 0xff, LSBFirst, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_pixel_order(c.visual_class, c.depth, c.red, c.green, c.blue, c.byte_order), c.order) << c.what;
  }
}

// Framebuffer pixels (blue, green, red, 255) into each window order, out of a larger
// framebuffer into a larger image: only the rectangle's bytes are written, each once.
TEST(WindowPixelOrder, RowsAreConvertedIntoTheirPlace) {
  struct Case {
    WindowPixelOrder order;
    std::array<std::uint8_t, 4> first;  // what the pixel 0x11 0x22 0x33 0xFF becomes
  };
  for (const Case& c : {Case{WindowPixelOrder::Bgrx, {0x11, 0x22, 0x33, 0xFF}},
                        Case{WindowPixelOrder::Rgbx, {0x33, 0x22, 0x11, 0xFF}}}) {
    // A 5 x 3 source of which the 3 x 2 at (1, 1) goes to (2, 0) of a 6-pixel-wide image.
    std::vector<std::uint8_t> src(5 * 3 * 4);
    for (std::size_t i = 0; i < 15; ++i) {
      src[4 * i] = 0x11, src[4 * i + 1] = 0x22, src[4 * i + 2] = 0x33, src[4 * i + 3] = 0xFF;
    }
    std::vector<std::uint8_t> dst(6 * 2 * 4, 0xEE);
    to_window_order(dst.data() + 2 * 4, 6 * 4, src.data() + (5 + 1) * 4, 5 * 4, 3, 2, c.order);
    for (std::size_t y = 0; y < 2; ++y) {
      for (std::size_t x = 0; x < 6; ++x) {
        const std::uint8_t* p = dst.data() + (y * 6 + x) * 4;
        const std::array<std::uint8_t, 4> got{p[0], p[1], p[2], p[3]};
        const std::array<std::uint8_t, 4> untouched{0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(got, x >= 2 && x < 5 ? c.first : untouched) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace qm::native
