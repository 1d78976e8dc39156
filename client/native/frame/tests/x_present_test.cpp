// Whether a frame's draw lists show the desktop texture 1:1 with nothing over it: the
// only case in which its changes may bypass OpenGL; and which window visuals the
// framebuffer's pixels can be put into, and how they are converted for them.

#include <gtest/gtest.h>
#include <X11/X.h>
#include <X11/Xlib.h>
#include <imgui.h>

#include <array>
#include <functional>
#include <vector>

#include "client/native/frame/x_present.hpp"
#include "client/native/testing/headless_imgui.hpp"

namespace qm::native {
namespace {

constexpr std::uint32_t kTexture = 7;

// Draws one ImGui frame of 800 x 600 with `draw` and looks for the 320 x 200 texture.
std::optional<DesktopPlacement> find_in_frame(const std::function<void()>& draw) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  return find_unobstructed_desktop(*ImGui::GetDrawData(), kTexture, 320, 200);
}

void* tex() { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(kTexture)); }

void desktop_window(ImVec2 image_min, ImVec2 image_max, ImVec2 uv1 = ImVec2(1, 1)) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(800, 600));
  ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::GetWindowDrawList()->AddImage(tex(), image_min, image_max, ImVec2(0, 0), uv1);
  ImGui::End();
}

TEST(FindUnobstructedDesktop, OneToOneAloneOrBesideOtherWindows) {
  auto alone = find_in_frame([] { desktop_window({40, 30}, {360, 230}); });
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->x, 40);
  EXPECT_EQ(alone->y, 30);

  // A window drawn later but beside the desktop does not cover it.
  auto beside = find_in_frame([] {
    desktop_window({40, 30}, {360, 230});
    ImGui::SetNextWindowPos(ImVec2(500, 400));
    ImGui::SetNextWindowSize(ImVec2(200, 100));
    ImGui::Begin("panel");
    ImGui::TextUnformatted("beside");
    ImGui::End();
  });
  EXPECT_TRUE(beside.has_value());
}

TEST(FindUnobstructedDesktop, NoneWhenCoveredScaledCutOrOffPixel) {
  struct Case {
    const char* what;
    std::function<void()> draw;
  };
  const Case cases[] = {
      {"a window over a corner",
       [] {
         desktop_window({40, 30}, {360, 230});
         ImGui::SetNextWindowPos(ImVec2(300, 200));
         ImGui::SetNextWindowSize(ImVec2(200, 100));
         ImGui::Begin("panel");
         ImGui::TextUnformatted("over");
         ImGui::End();
       }},
      {"text drawn over it in the same window",
       [] {
         ImGui::SetNextWindowPos(ImVec2(0, 0));
         ImGui::SetNextWindowSize(ImVec2(800, 600));
         ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
         ImGui::GetWindowDrawList()->AddImage(tex(), {40, 30}, {360, 230});
         ImGui::GetWindowDrawList()->AddText({100, 100}, IM_COL32_WHITE, "Reconnecting");
         ImGui::End();
       }},
      {"scaled", [] { desktop_window({0, 0}, {640, 400}); }},
      {"half a pixel off", [] { desktop_window({40.5f, 30}, {360.5f, 230}); }},
      {"part of the texture", [] { desktop_window({40, 30}, {360, 230}, ImVec2(0.5f, 1)); }},
      {"not drawn", [] {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(find_in_frame(c.draw).has_value()) << c.what;
  }
}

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
