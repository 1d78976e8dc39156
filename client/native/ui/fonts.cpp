#include "client/native/ui/fonts.hpp"

#include <malloc.h>

#include <cmath>
#include <memory>
#include <mutex>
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

// The text sizes: Latin with its accents, the combining accents, Greek, Cyrillic, Armenian,
// Hebrew, Arabic and Georgian (the scripts of the embedded font), general punctuation
// ("—", "…", "•"), arrows, "≤" and "≥" (error texts) and the replacement character. The
// large titles show plain Latin. Any other character comes when it is shown.
const ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0300, 0x036F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x0530, 0x058F,
                               0x0590, 0x05FF, 0x0600, 0x06FF, 0x10A0, 0x10FF, 0x2000, 0x206F, 0x20AC, 0x20AC,
                               0x2190, 0x21FF, 0x2264, 0x2265, 0xFFFD, 0xFFFD, 0};
const ImWchar kTitleRanges[] = {0x0020, 0x00FF, 0x2013, 0x2026, 0};

// The atlas grows to this many texels at most (one byte each), whatever the texts shown:
// twice its height as built.
constexpr int kMaxAtlasTexels = 8 << 20;

struct Glyphs {
  std::unique_ptr<GlyphAtlas> atlas;
  ImFontAtlas* of = nullptr;  // the atlas it grows: the current context's, or it waits for the next
};

Glyphs& glyphs() {
  static Glyphs g;
  return g;
}

GlyphAtlas* current_glyphs() {
  Glyphs& g = glyphs();
  if (!g.atlas || !ImGui::GetCurrentContext() || ImGui::GetIO().Fonts != g.of) return nullptr;
  return g.atlas.get();
}

std::mutex& waker_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& waker() {
  static std::function<void()> w;
  return w;
}

void wake_for_glyphs() {
  std::lock_guard lock(waker_mutex());
  if (waker()) waker()();
}

int oversample_for(float size) { return size >= 24.0f ? 1 : 2; }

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

// The isolates (U+2066..U+2069) steer the order of what they hold and draw nothing, but
// the embedded fonts lack them: they get blank glyphs of no width, so that a line holding
// them is measured and wrapped as it is drawn, and nobody looks for them elsewhere.
void add_blank_isolates(ImFont& font) {
  // The lookup table's build appends a tab glyph unless the last one is it already.
  if (!font.Glyphs.empty() && font.Glyphs.back().Codepoint == '\t') font.Glyphs.pop_back();
  for (ImWchar c = 0x2066; c <= 0x2069; ++c) {
    if (!font.FindGlyphNoFallback(c)) font.AddGlyph(nullptr, c, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f);
  }
  font.BuildLookupTable();
}

ImFont* add(ImGuiIO& io, float size, Weight weight) {
  auto data = weight == Weight::Bold ? font_bold_ttf() : font_regular_ttf();
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the binary
  cfg.OversampleH = oversample_for(size);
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
  glyphs() = {};
  io.Fonts->Clear();
  loaded().clear();
  add(io, kBodySize, Weight::Regular);  // first: the default font
  for (float s : {11.0f, 12.0f, 13.0f, 14.0f, 16.0f}) add(io, s, Weight::Regular);
  for (float s : {12.0f, kBodySize, 16.0f, 18.0f, 20.0f, 28.0f, 36.0f, 38.0f}) add(io, s, Weight::Bold);
  io.FontDefault = loaded().front().font;
  io.Fonts->Build();
  for (const Loaded& l : loaded()) {
    lower_fallback_glyph(*l.font);
    add_blank_isolates(*l.font);
  }

  std::vector<GlyphAtlas::Font> fonts;
  for (const Loaded& l : loaded()) fonts.push_back({l.font, l.size, l.weight == Weight::Bold, oversample_for(l.size)});
  auto make_finder = [](std::function<void()> found) {
    return std::make_unique<GlyphFinder>(font_regular_ttf(), font_bold_ttf(), std::move(found));
  };
  const int max_rows = kMaxAtlasTexels / std::max(io.Fonts->TexWidth, 1);
  glyphs().atlas = std::make_unique<GlyphAtlas>(*io.Fonts, std::move(fonts), max_rows, make_finder, &wake_for_glyphs);
  glyphs().of = io.Fonts;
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

void want_glyphs(const ImFont* font, std::string_view text) {
  if (GlyphAtlas* g = current_glyphs()) g->want(font, text);
}

void ask_for_glyphs() {
  if (GlyphAtlas* g = current_glyphs()) g->ask();
}

bool add_found_glyphs(FontTexture& texture) {
  GlyphAtlas* g = current_glyphs();
  return g && g->add_found(texture);
}

std::uint64_t glyph_generation() {
  const GlyphAtlas* g = current_glyphs();
  return g ? g->generation() : 0;
}

std::size_t glyphs_outstanding() {
  const GlyphAtlas* g = current_glyphs();
  return g ? g->outstanding() : 0;
}

void set_glyph_waker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex());
  waker() = std::move(wake);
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
