// Which renderer draws the GUI: OpenGL where graphics hardware renders it, the CPU where
// OpenGL would draw in software anyway, and never the CPU where the window cannot be
// written straight.

#include <gtest/gtest.h>

#include "client/native/frame/renderer_choice.hpp"

namespace qm::native {
namespace {

TEST(RendererChoice, SoftwareOpenGlGivesWayToTheCpuWhereTheWindowCanBeWrittenStraight) {
  const DisplayTraits xvfb{true, true, true, false};
  const DisplayTraits gpu{true, true, true, true};
  const DisplayTraits no_glx{true, true, false, false};
  const DisplayTraits other_visual{true, false, true, false};
  const DisplayTraits wayland{false, false, false, false};
  struct Case {
    std::optional<std::string_view> asked;
    bool software_gl;
    DisplayTraits display;
    GuiRenderer expected;
  };
  const Case cases[] = {
      {std::nullopt, false, xvfb, GuiRenderer::Cpu},
      {std::nullopt, false, gpu, GuiRenderer::OpenGl},
      {std::nullopt, true, gpu, GuiRenderer::Cpu},
      {std::nullopt, false, no_glx, GuiRenderer::Cpu},
      {"opengl", false, xvfb, GuiRenderer::OpenGl},
      {"opengl", true, xvfb, GuiRenderer::OpenGl},
      {"cpu", false, gpu, GuiRenderer::Cpu},
      // Without an image of the window's order or off X, only OpenGL can draw it.
      {std::nullopt, false, other_visual, GuiRenderer::OpenGl},
      {"cpu", true, other_visual, GuiRenderer::OpenGl},
      {"cpu", false, wayland, GuiRenderer::OpenGl},
  };
  for (const Case& c : cases) {
    const RendererChoice choice = choose_renderer(c.asked, c.software_gl, c.display);
    EXPECT_EQ(choice.renderer, c.expected) << c.asked.value_or("-") << " " << c.software_gl << " " << choice.reason;
    EXPECT_FALSE(choice.reason.empty());
  }
}

}  // namespace
}  // namespace qm::native
