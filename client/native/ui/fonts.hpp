#pragma once
// DejaVu Sans regular and bold at the sizes the screens use. The atlas is built once at
// start-up; a size that was not loaded falls back to the nearest one of its weight.

#include <imgui.h>

namespace qm::native::ui {

enum class Weight { Regular, Bold };

// The GUI's default text size ("body").
inline constexpr float kBodySize = 12.5f;

// Adds every font to the context's atlas; the first one (body, regular) is the default.
void load_fonts(ImGuiIO& io);

// Once, with the OpenGL context current and the renderer's backend started: makes the
// backend's objects with the atlas as its font texture, one byte a texel where the
// context can reorder channels, then drops the atlas's CPU copies and the font data.
// Drawn on the CPU, the atlas becomes a texture of the current CpuTextures instead.
void upload_font_atlas(ImGuiIO& io);

ImFont* font(float size, Weight weight = Weight::Regular);

}  // namespace qm::native::ui
