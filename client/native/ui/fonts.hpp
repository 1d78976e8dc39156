#pragma once
// DejaVu Sans regular and bold at the sizes the screens use. The atlas is built once at
// start-up with the scripts DejaVu draws (Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic,
// Georgian); every other character a text shows is added to it between frames, from the
// embedded fonts or the machine's (glyph_atlas.hpp). A size that was not loaded falls back
// to the nearest one of its weight.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "client/native/ui/glyph_atlas.hpp"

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

// Notes the characters of `text` that `font` lacks, for a later frame (GUI thread; every
// text drawn or measured goes through here, as it is kept, before its stand-ins).
void want_glyphs(const ImFont* font, std::string_view text);
// The shell, after each frame: asks for the glyphs the frame wanted.
void ask_for_glyphs();
// The shell, between frames: the glyphs found go into the atlas and the painter's
// `texture`. True when any did.
bool add_found_glyphs(FontTexture& texture);
// Changes each time glyphs come in: what was measured before may be wider or narrower now.
std::uint64_t glyph_generation();
// Glyphs asked for and not yet in (or known to be absent).
std::size_t glyphs_outstanding();
// What the glyph finder calls, from its thread, when glyphs are ready (the shell's
// wake-up; none to stop).
void set_glyph_waker(std::function<void()> wake);

}  // namespace qm::native::ui
