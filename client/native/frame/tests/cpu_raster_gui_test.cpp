// The CPU renderer against ImGui's own OpenGL renderer (software GL on a private Xvfb):
// one real frame of the client's fonts and theme (text, buttons, rounded and round
// shapes, anti-aliased lines, pictures at 1:1 and scaled) drawn both ways must agree,
// apart from the rounding of anti-aliased edges.

#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>

#include "client/native/frame/cpu_raster.hpp"
#include "client/native/testing/gl_reference.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/ui/theme.hpp"

// Last: Xlib's macros would clash with the test framework's names.
#include <SDL2/SDL.h>

namespace qm::native {
namespace {

constexpr int kW = 320, kH = 240;

TEST(CpuRasterGui, AFrameMatchesImGuisOpenGlRenderer) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "no Xvfb";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_Window* window = SDL_CreateWindow("raster", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  ASSERT_NE(gl, nullptr) << SDL_GetError();
  SDL_GL_MakeCurrent(window, gl);
  {
    test::HeadlessImGui imgui(ImVec2(kW, kH));
    ui::apply_theme();
    ImGuiIO& io = ImGui::GetIO();
    const CpuTexels font = test::font_texels(io);
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));
    test::GlReference reference(kW, kH);
    ASSERT_TRUE(reference.ok());

    // A picture of gradients and hard edges, sampled linearly; the desktop, nearest.
    std::vector<std::uint8_t> picture(40 * 30 * 4), desktop(64 * 48 * 4);
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        std::uint8_t* p = &picture[(y * 40 + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 6);
        p[1] = static_cast<std::uint8_t>(y * 8);
        p[2] = (x / 5 + y / 5) % 2 ? 255 : 0;
        p[3] = static_cast<std::uint8_t>(x < 20 ? 255 : 128 + y * 4);
      }
    }
    for (std::size_t i = 0; i < desktop.size(); ++i) desktop[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i * 7 / 3);
    const CpuTexels pic{picture.data(), 40, 30, 160, CpuTexels::Format::Rgba8, true};
    const CpuTexels desk{desktop.data(), 64, 48, 256, CpuTexels::Format::Bgra8, false};
    const ImTextureID pic_id = test::gl_texture(pic), desk_id = test::gl_texture(desk);

    ImDrawData* data = nullptr;
    for (int frame = 0; frame < 2; ++frame) {  // the second frame has the windows laid out
      ImGui_ImplOpenGL3_NewFrame();
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(4, 4));
      ImGui::SetNextWindowSize(ImVec2(300, 225));
      ImGui::Begin("Pixels", nullptr, ImGuiWindowFlags_NoSavedSettings);
      ImGui::Text("Quick brown fox: 0123456789 \xc3\x84\xc3\xb6\xc3\x9f \xe2\x80\xa6");
      ImGui::Button("A button");
      ImGui::SameLine();
      static bool checked = true;
      ImGui::Checkbox("Checked", &checked);
      ImGui::Image(desk_id, ImVec2(64, 48));
      ImGui::SameLine();
      ImGui::Image(pic_id, ImVec2(40, 30));
      ImGui::SameLine();
      ImGui::Image(pic_id, ImVec2(67, 53), ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 0.8f, 0.6f, 0.9f));
      const ImVec2 o = ImGui::GetCursorScreenPos();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(ImVec2(o.x, o.y), ImVec2(o.x + 60, o.y + 30), IM_COL32(200, 60, 40, 200), 8.0f);
      dl->AddCircleFilled(ImVec2(o.x + 90, o.y + 15), 14.3f, IM_COL32(40, 200, 90, 255));
      dl->AddCircle(ImVec2(o.x + 130, o.y + 15), 12.0f, IM_COL32(250, 250, 120, 255), 0, 2.0f);
      dl->AddLine(ImVec2(o.x + 150, o.y + 2), ImVec2(o.x + 230, o.y + 27), IM_COL32(255, 255, 255, 255), 1.5f);
      dl->AddRectFilledMultiColor(ImVec2(o.x + 240, o.y), ImVec2(o.x + 285, o.y + 30), IM_COL32(255, 0, 0, 255),
                                  IM_COL32(0, 255, 0, 255), IM_COL32(0, 0, 255, 255), IM_COL32(255, 255, 255, 128));
      ImGui::Dummy(ImVec2(280, 34));
      ImGui::TextWrapped("Wrapped text in the window's own font, long enough to take two lines here.");
      ImGui::End();
      ImGui::Render();
      data = ImGui::GetDrawData();
    }
    ASSERT_NE(data, nullptr);
    ASSERT_GT(data->TotalVtxCount, 500);

    const ImVec4 clear(0.1f, 0.2f, 0.3f, 1.0f);
    reference.draw(data, clear);
    const std::vector<std::uint8_t> want = reference.read();
    std::vector<std::uint8_t> got(want.size(), 0);
    const ImTextureID font_id = io.Fonts->TexID;
    cpu_draw(*data, CpuCanvas{got.data(), 0, 0, kW, kH, kW * 4}, PixelRect{0, 0, kW, kH}, clear,
             [&](ImTextureID id) -> std::optional<CpuTexels> {
               if (id == font_id) return font;
               if (id == pic_id) return pic;
               if (id == desk_id) return desk;
               return std::nullopt;
             });

    int close = 0, exact = 0, worst = 0, worst_at = 0;
    for (std::size_t i = 0; i < want.size(); i += 4) {
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int{want[i + c]} - int{got[i + c]}));
      if (d <= 2) ++close;
      if (d == 0) ++exact;
      if (d > worst) worst = d, worst_at = static_cast<int>(i / 4);
    }
    const int total = kW * kH;
    std::printf("%d of %d pixels equal, %d within 2, the worst %d apart\n", exact, total, close, worst);
    EXPECT_GE(close, total * 99 / 100) << close << " of " << total << " pixels within 2";
    EXPECT_LE(worst, 48) << "at " << worst_at % kW << "," << worst_at / kW;
    ImGui_ImplOpenGL3_Shutdown();
  }
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  // No SDL_Quit: it unloads the GL driver, and what the system's libraries keep for the
  // process's life would then show as leaks from code no longer loaded, which the leak
  // checker's suppressions cannot name.
}

}  // namespace
}  // namespace qm::native
