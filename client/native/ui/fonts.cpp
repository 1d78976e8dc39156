#include "client/native/ui/fonts.hpp"

#include <malloc.h>

#include <cmath>
#include <utility>
#include <vector>

#include "client/native/ui/assets.hpp"

namespace qm::native::ui {

namespace {

struct Loaded {
  float size;
  Weight weight;
  ImFont* font;
};

std::vector<Loaded>& loaded() {
  static std::vector<Loaded> v;
  return v;
}

// Latin with its accents, general punctuation ("—", "…", "•"), arrows, "≤" and "≥" (error
// texts) and the replacement character for the text sizes; the large titles only ever
// show plain Latin.
const ImWchar kTextRanges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF,
                               0x2264, 0x2265, 0xFFFD, 0xFFFD, 0};
const ImWchar kTitleRanges[] = {0x0020, 0x00FF, 0x2013, 0x2026, 0};

// A code point in the fonts' ranges that no font draws (DEL): the replacement character's
// glyph moves there.
constexpr ImWchar kFallbackSlot = 0x007F;

// ImGui sizes a font's lookup tables by its highest code point: six bytes for each code
// point up to U+FFFD, about 390 KiB a font, for the one glyph at the top. That glyph moves
// down to a free code point and is the font's fallback, so every character the fonts do
// not have (whatever a peer's text holds, U+FFFD itself included) is still drawn as U+FFFD,
// and the tables end at the next highest code point.
void lower_fallback_glyph(ImFont& font) {
  for (ImFontGlyph& g : font.Glyphs) {
    if (g.Codepoint != IM_UNICODE_CODEPOINT_INVALID) continue;
    if (font.FindGlyphNoFallback(kFallbackSlot)) return;
    g.Codepoint = kFallbackSlot;
    font.FallbackChar = kFallbackSlot;
    font.BuildLookupTable();
    return;
  }
}

ImFont* add(ImGuiIO& io, float size, Weight weight) {
  auto data = weight == Weight::Bold ? font_bold_ttf() : font_regular_ttf();
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the binary
  cfg.OversampleH = size >= 24.0f ? 1 : 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  const ImWchar* ranges = size >= 24.0f ? kTitleRanges : kTextRanges;
  ImFont* f = io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()), static_cast<int>(data.size()),
                                             size, &cfg, ranges);
  loaded().push_back({size, weight, f});
  return f;
}


}  // namespace

void load_fonts(ImGuiIO& io) {
  io.Fonts->Clear();
  loaded().clear();
  add(io, kBodySize, Weight::Regular);  // first: the default font
  for (float s : {11.0f, 12.0f, 13.0f, 14.0f, 16.0f}) add(io, s, Weight::Regular);
  for (float s : {12.0f, kBodySize, 16.0f, 18.0f, 20.0f, 28.0f, 36.0f, 38.0f}) add(io, s, Weight::Bold);
  io.FontDefault = loaded().front().font;
  io.Fonts->Build();
  for (const Loaded& l : loaded()) lower_fallback_glyph(*l.font);
}

void release_font_sources(ImFontAtlas& atlas) {
  atlas.ClearTexData();
  atlas.ClearInputData();
#if defined(__GLIBC__)
  // The font files' copies (under a mebibyte each, so in the heap) leave holes that glibc
  // keeps resident until told otherwise.
  ::malloc_trim(0);
#endif
}

ImFont* font(float size, Weight weight) {
  ImFont* best = nullptr;
  float best_diff = 1e9f;
  for (const auto& l : loaded()) {
    if (l.weight != weight) continue;
    float d = std::fabs(l.size - size);
    if (d < best_diff) {
      best_diff = d;
      best = l.font;
    }
  }
  return best ? best : ImGui::GetIO().FontDefault;
}

}  // namespace qm::native::ui
