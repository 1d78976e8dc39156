#pragma once
// Draws Dear ImGui's draw lists on the CPU into 32-bit pixels in the X window's order
// (blue, green, red, unused), for machines whose OpenGL would draw on the CPU anyway:
// there a software OpenGL driver costs tens of mebibytes of memory and a compiler, while
// the GUI's triangles are nearly all axis-aligned rectangles (glyphs, panels, pictures)
// that are cheaper to fill directly.
//
// Why the client draws itself rather than through a library: drawing the same 1080p frame
// in one process, ImGui's own SDL_Renderer backend on SDL's software renderer cost 3.8 to
// 4.6 times the CPU of cpu_draw and about 22 MiB more memory, and its pixels did not match
// OpenGL's. Keep that in mind before replacing this with the library path. The picture matches what ImGui's OpenGL renderer
// draws: pixel centres at half coordinates, its fill rule (with GL's y going up, the
// left and top edges own the centres on them), colours and texture coordinates
// interpolated across each triangle, blending source alpha over the pixel.
// Pure functions; GUI thread only.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "client/native/frame/pixel_rect.hpp"
#include "client/native/frame/cpu_textures.hpp"

namespace qm::native {

// Pixels drawn into: `width` x `height` pixels of 4 bytes (blue, green, red, then a byte
// written as 255), rows `stride` bytes apart, showing the window's pixels from (x0, y0).
struct CpuCanvas {
  std::uint8_t* data = nullptr;
  int x0 = 0, y0 = 0;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

// The texels of a texture id in the draw lists; none skips the commands that use it.
using CpuTextureLookup = std::function<std::optional<CpuTexels>(ImTextureID)>;

// Fills `area` (window pixels; only its part inside the canvas) with `clear` (its alpha is
// ignored), then draws every command of `draw` inside its clip rectangle and `area`.
// Callbacks other than ImDrawCallback_ResetRenderState are skipped. Any draw data is
// safe: indices outside the vertex buffer, non-finite or huge coordinates and empty
// textures draw nothing wrong outside `area` and never read outside the textures.
void cpu_draw(const ImDrawData& draw, const CpuCanvas& canvas, const PixelRect& area, const ImVec4& clear,
              const CpuTextureLookup& lookup);

}  // namespace qm::native
