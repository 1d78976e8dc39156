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

// Once the window's painter has made its font texture from the atlas: the atlas's CPU
// copies and the font data go, as the texture holds it all.
void release_font_sources(ImFontAtlas& atlas);

ImFont* font(float size, Weight weight = Weight::Regular);

}  // namespace qm::native::ui
