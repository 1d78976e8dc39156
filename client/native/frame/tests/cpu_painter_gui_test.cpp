// The CPU painter on a real X window (a private Xvfb with a screen 17,000 pixels wide,
// wider than one image may be): a whole frame and a frame's changed part reach the window
// in bands, every pixel of them, at both ends of the window.

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/native/frame/cpu_painter.hpp"
#include "client/native/frame/x_window.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/testing/x11_harness.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::native {
namespace {

constexpr int kW = 17000, kH = 120;

// A frame of one window over the whole display, with a box of `box` colour at `box_x`.
ImDrawData& frame(ImU32 box, float box_x) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kW, kH));
  ImGui::Begin("wide", nullptr, ImGuiWindowFlags_NoDecoration);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32(30, 60, 90, 255));
  dl->AddRectFilled(ImVec2(box_x, 20), ImVec2(box_x + 200, 100), box);
  ImGui::End();
  ImGui::Render();
  return *ImGui::GetDrawData();
}

TEST(CpuPainterGui, AWindowWiderThanAnImageIsDrawnWhole) {
  test::XvfbDisplay display({"-screen", "0", std::to_string(kW) + "x200x24"});
  ASSERT_TRUE(display.ok()) << "no Xvfb";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // SDL makes no window past 16384 pixels; full screen on such a display makes one that
  // large, as the X window is resized here.
  SDL_Window* window = SDL_CreateWindow("wide", 0, 0, 1000, kH, SDL_WINDOW_SHOWN | SDL_WINDOW_BORDERLESS);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE);
  XResizeWindow(info.info.x11.display, info.info.x11.window, kW, kH);
  XSync(info.info.x11.display, False);
  Display* reader = XOpenDisplay(display.name().c_str());
  ASSERT_NE(reader, nullptr);
  auto pixel = [&](int x, int y) {
    XImage* img = XGetImage(reader, info.info.x11.window, x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long v = img ? XGetPixel(img, 0, 0) : 0;
    if (img) XDestroyImage(img);
    return test::Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  {
    test::HeadlessImGui imgui(ImVec2(kW, kH));
    auto x = XWindow::open(window);
    ASSERT_NE(x, nullptr);
    CpuPainter painter(*x);
    const PixelRect whole{0, 0, kW, kH};
    const test::Rgb bg{30, 60, 90}, red{220, 40, 40}, green{40, 200, 90};

    // The whole window, the box near its right end.
    painter.draw(frame(IM_COL32(220, 40, 40, 255), 16600), {}, whole, true);
    painter.present();
    EXPECT_EQ(pixel(100, 60), bg);
    EXPECT_EQ(pixel(16700, 60), red) << "past the first image's width";
    EXPECT_EQ(pixel(kW - 50, 60), bg) << "near its right end";

    // Only what changed: the box turns green.
    Damage changed;
    changed.add({16590, 10, 16810, 110});
    painter.draw(frame(IM_COL32(40, 200, 90, 255), 16600), changed, whole, false);
    painter.present();
    EXPECT_EQ(pixel(16700, 60), green);
    EXPECT_EQ(pixel(16500, 60), bg);
  }
  XCloseDisplay(reader);
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace qm::native
