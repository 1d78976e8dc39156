// The CPU renderer on a full 1920x1080 frame of the session window: the desktop as a 1:1
// picture under a bar of text and buttons, and a text-heavy panel (about 3000 glyphs in
// the client's fonts). Timed: the whole window, a 160x120 damaged area, and the same
// frame through ImGui's OpenGL renderer on the software GL driver (llvmpipe), waited for
// with glFinish: the reference.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_display.hpp"
#include "client/native/frame/cpu_raster.hpp"
#include "client/native/testing/gl_reference.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/theme.hpp"

namespace {

constexpr int kW = 1920, kH = 1080;

// No warm-up here: the median keeps a slow first run from counting much. For an even number of
// runs it is the upper of the two middle values, entry 30 of 60, and `runs` must be at least 1.
template <class Body>
double median_ms(int runs, Body&& body) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Adds up the indices of the draw commands that use the font atlas. A quad is two triangles, or 6
// indices, so 18000 indices count as 3000 quads.
int glyphs(const ImDrawData& d, ImTextureID font) {
  int n = 0;
  for (int l = 0; l < d.CmdListsCount; ++l) {
    for (const ImDrawCmd& c : d.CmdLists[l]->CmdBuffer) {
      if (c.TextureId == font) n += static_cast<int>(c.ElemCount);
    }
  }
  return n / 6;  // glyphs and the fills drawn from the atlas's white texel
}

}  // namespace

int main() {
  using namespace qm::native;
  // Has to come first: it may set DISPLAY, which SDL needs to open the window, and it forks, which
  // must happen before a GL driver can start threads.
  if (const std::string e = qm::bench::ensure_display(); !e.empty()) {
    std::fprintf(stderr, "cpu_raster_bench: %s\n", e.c_str());
    return 1;
  }
  // Declared before the ImGui and reference objects, so it is destroyed after them and its GL
  // context outlives both.
  qm::bench::HiddenGlWindow window("cpu_raster_bench");
  if (!window.error().empty()) {
    std::fprintf(stderr, "cpu_raster_bench: %s\n", window.error().c_str());
    return 1;
  }
  test::HeadlessImGui imgui(ImVec2(kW, kH));
  ui::apply_theme();
  ImGuiIO& io = ImGui::GetIO();
  const CpuTexels font = test::font_texels(io);
  // GLSL 1.30 is the shader version of OpenGL 3.0, the version the hidden window asks for.
  ImGui_ImplOpenGL3_Init("#version 130");
  test::GlReference reference(kW, kH);
  if (!reference.ok()) {
    std::fprintf(stderr, "cpu_raster_bench: no framebuffer object\n");
    return 1;
  }
  std::vector<std::uint8_t> desktop(std::size_t{kW} * kH * 4);
  // Every fourth byte is an opaque alpha. The other three share i / 4 and so the same value, which
  // makes each pixel a grey: pixel 1 gets 158 and pixel 2 gets 60, the cast keeping the low 8 bits
  // after the shift.
  for (std::size_t i = 0; i < desktop.size(); ++i) desktop[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>((i / 4) * 2654435761u >> 24);
  const CpuTexels desk{desktop.data(), kW, kH, kW * 4, CpuTexels::Format::Bgra8, false};
  // The same pixels go to OpenGL, so both renderers draw one picture. The returned id also serves
  // as the key by which `lookup` finds the CPU copy.
  const ImTextureID desk_id = test::gl_texture(desk);

  ImDrawData* data = nullptr;
  // ImGui lays out some things, such as scroll bars, from content sizes measured in the frame
  // before, so only the second frame's draw data is used. That data belongs to ImGui and stays
  // valid until the next NewFrame, so no further frame may start before the timings end.
  for (int frame = 0; frame < 2; ++frame) {
    // The first call creates the renderer's GL objects and uploads the font atlas, which sets the
    // io.Fonts->TexID that `lookup` and glyphs() compare against.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::GetBackgroundDrawList()->AddImage(desk_id, ImVec2(0, 0), ImVec2(kW, kH));
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kW, 34));
    ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    for (const char* b : {"Disconnect", "Full screen", "Files", "Clipboard", "Print", "Audio", "Chat", "Keys", "Support"}) {
      ImGui::Button(b);
      ImGui::SameLine();
    }
    ImGui::Text("Session desktop 1920x1080, 60 fps, 12.3 MiB/s");
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(1300, 60));
    ImGui::SetNextWindowSize(ImVec2(600, 980));
    ImGui::Begin("Transfers and log", nullptr, ImGuiWindowFlags_NoSavedSettings);
    for (int i = 0; i < 58; ++i) {
      // Each row has 54 visible characters, so 58 rows give about 3100 glyphs before clipping. The
      // first row reads 10:00:59 and the last 17:57:02; the seconds stay non-negative up to 60
      // rows.
      ImGui::Text("%02d:%02d:%02d  quarterly-report-%03d.pdf  received 1.2 MiB of 3.4 MiB", 10 + i % 10, i, 59 - i, i);
    }
    ImGui::End();
    ImGui::Render();
    data = ImGui::GetDrawData();
  }

  // Draw commands carry only texture ids, and this maps the two ids in use to pixels in memory.
  // Any other id yields nullopt.
  auto lookup = [&](ImTextureID id) -> std::optional<CpuTexels> {
    if (id == io.Fonts->TexID) return font;
    if (id == desk_id) return desk;
    return std::nullopt;
  };
  std::vector<std::uint8_t> canvas(std::size_t{kW} * kH * 4);
  // The canvas covers the whole window, with its origin at 0, 0 and packed rows. The partial draws
  // reuse it and narrow only the rectangle.
  const CpuCanvas full{canvas.data(), 0, 0, kW, kH, kW * 4};
  const ImVec4 clear(0, 0, 0, 1);

  std::printf("cpu_raster_bench: a %dx%d session window (1:1 desktop picture, a bar, a text panel), %d atlas quads, %d vertices\n",
              kW, kH, glyphs(*data, io.Fonts->TexID), data->TotalVtxCount);
  std::printf("reference: the same draw data through ImGui's OpenGL3 renderer on %s into a %dx%d framebuffer object, glFinish\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kW, kH);
  const double whole = median_ms(60, [&] { cpu_draw(*data, full, PixelRect{0, 0, kW, kH}, clear, lookup); });
  // A damaged area over the text panel, where most triangles are.
  const double part = median_ms(400, [&] { cpu_draw(*data, full, PixelRect{1400, 400, 1560, 520}, clear, lookup); });
  // The rectangle holds left, top, right and bottom edges. Small areas get 400 runs against 60 for
  // the whole window, as each run is much shorter.
  const double bar = median_ms(400, [&] { cpu_draw(*data, full, PixelRect{0, 0, 160, 120}, clear, lookup); });
  reference.draw(data, clear);  // the shaders compiled before timing
  const double gl = median_ms(30, [&] { reference.draw(data, clear); });
  std::printf("%-44s %9s\n", "median of runs", "ms");
  std::printf("%-44s %9.3f\n", "cpu_draw, whole window", whole);
  std::printf("%-44s %9.3f\n", "cpu_draw, 160x120 area in the text panel", part);
  std::printf("%-44s %9.3f\n", "cpu_draw, 160x120 area at the bar", bar);
  std::printf("%-44s %9.3f\n", "llvmpipe, whole window", gl);
  std::printf("ratio cpu_draw / llvmpipe (whole window): %.2f\n", whole / gl);
  // Figures on a shared machine say little without its load.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double one = 0;
    // The first field is the one-minute average, to be read against the core count: 4.00 on 4
    // cores means a fully busy machine. Without the file, the line is left out.
    if (std::fscanf(f, "%lf", &one) == 1) std::printf("load average (1 min) at the end: %.2f on %ld cores\n", one, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fclose(f);
  }
  // Called by hand because it needs both the ImGui context and the GL context, which the locals
  // above release when main returns.
  ImGui_ImplOpenGL3_Shutdown();
  return 0;
}
