#include "client/native/ui/glyph_atlas.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "client/core/base/log.hpp"
#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::native::ui {

namespace {

constexpr std::string_view kTarget = "quillmarsh::fonts";

// Clear texels around each glyph, as ImGui leaves them: filtering reads one past its edge.
constexpr int kPadding = 1;

// The rows the built atlas takes: below them it has room for glyphs to come.
int rows_taken(const ImFontAtlas& atlas) {
  float bottom = 0.0f;
  for (const ImFont* f : atlas.Fonts) {
    for (const ImFontGlyph& g : f->Glyphs) bottom = std::max(bottom, g.V1 * static_cast<float>(atlas.TexHeight));
  }
  int rows = static_cast<int>(std::ceil(bottom - 1e-3f));
  for (const ImFontAtlasCustomRect& r : atlas.CustomRects) rows = std::max(rows, r.Y + r.Height);
  return std::min(rows + kPadding, atlas.TexHeight);
}

// The smallest power of two at least `n`.
int power_of_two_from(int n) {
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

// A texture coordinate into `from` rows, into `to` rows, at the same texel. Every one the
// atlas holds falls on a texel's edge or its middle, which the rounding keeps exact.
float same_texel(float v, int from, int to) {
  return std::round(v * static_cast<float>(from) * 2.0f) / 2.0f / static_cast<float>(to);
}

// The colour glyphs' texture: as wide as the largest emoji drawn (a 38-pixel title's
// are about 48 texels) ten times over, rows added as they fill, twice as many each
// time, up to 4 MiB.
constexpr int kColourWidth = 512;
constexpr int kColourFirstRows = 64;
constexpr int kColourMaxRows = 2048;

// The colour glyphs' coordinates into `from` rows of their texture, into `to` rows.
void set_colour_height(ImFontAtlas& atlas, int from, int to) {
  for (ImFont* f : atlas.Fonts) {
    for (ImFontGlyph& g : f->Glyphs) {
      if (!is_colour_glyph_u(g.U0)) continue;
      g.V0 = same_texel(g.V0, from, to);
      g.V1 = same_texel(g.V1, from, to);
    }
  }
}

}  // namespace

std::optional<ShelfPacker::Spot> ShelfPacker::place(int w, int h, int max_bottom) {
  if (w <= 0 || h <= 0 || w > width_) return std::nullopt;
  for (Shelf& s : shelves_) {
    if (h > s.height || (h * 5 < s.height * 4 - 4 && !(s.holes && s.boxes.empty()))) continue;
    if (!s.holes) {
      if (s.used + w > width_) continue;
      const Spot at{s.used, s.y};
      if (frees_) s.boxes.emplace_back(s.used, w);
      s.used += w;
      return at;
    }
    // The first gap wide enough.
    int x = 0;
    for (auto it = s.boxes.begin();; ++it) {
      const int next = it == s.boxes.end() ? width_ : it->first;
      if (next - x >= w) {
        s.boxes.insert(it, {x, w});
        return Spot{x, s.y};
      }
      if (it == s.boxes.end()) break;
      x = it->first + it->second;
    }
  }
  if (bottom_ + h > max_bottom) return std::nullopt;
  shelves_.push_back({bottom_, h, w, {}, false});
  if (frees_) shelves_.back().boxes.emplace_back(0, w);
  const Spot at{0, bottom_};
  bottom_ += h;
  return at;
}

void ShelfPacker::free(Spot at, int w) {
  for (Shelf& s : shelves_) {
    if (s.y != at.y) continue;
    const auto it = std::find(s.boxes.begin(), s.boxes.end(), std::pair(at.x, w));
    if (it == s.boxes.end()) return;
    s.boxes.erase(it);
    s.holes = true;
    return;
  }
}

void set_atlas_height(ImFontAtlas& atlas, int rows) {
  const int from = atlas.TexHeight;
  if (rows <= 0 || from <= 0 || rows == from) return;
  for (ImFont* f : atlas.Fonts) {
    for (ImFontGlyph& g : f->Glyphs) {
      if (is_colour_glyph_u(g.U0)) continue;  // in a texture of their own
      g.V0 = same_texel(g.V0, from, rows);
      g.V1 = same_texel(g.V1, from, rows);
    }
  }
  atlas.TexUvWhitePixel.y = same_texel(atlas.TexUvWhitePixel.y, from, rows);
  for (ImVec4& line : atlas.TexUvLines) {
    line.y = same_texel(line.y, from, rows);
    line.w = same_texel(line.w, from, rows);
  }
  atlas.TexHeight = rows;
  atlas.TexUvScale = ImVec2(1.0f / static_cast<float>(atlas.TexWidth), 1.0f / static_cast<float>(rows));
}

struct GlyphAtlas::Slot {
  Font font;
  std::uint32_t tag = 0;
  std::vector<std::uint64_t> asked;  // a bit for each code point asked for; empty until one is
  // What each stand-in stood for when its glyph was asked for; empty until one is. The
  // glyphs of characters whose stand-in went to another, by character, their rows in
  // texels (the atlas and the colour glyphs' texture may grow): they come back when the
  // character does.
  std::vector<char32_t> meant;
  std::unordered_map<char32_t, ImFontGlyph> parked;
  // The glyphs with room in the colour texture, and the frame each was last drawn in.
  std::unordered_map<ImWchar, std::uint64_t> colour_drawn;

  bool take(unsigned c) {
    if (asked.empty()) asked.resize((IM_UNICODE_CODEPOINT_MAX + 1) / 64);
    std::uint64_t& word = asked[c / 64];
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

  // `c` is asked for again when next drawn.
  void untake(unsigned c) {
    if (!asked.empty()) asked[c / 64] &= ~(std::uint64_t{1} << (c % 64));
  }

  bool meant_now(char32_t stand_in, char32_t c) const {
    return !meant.empty() && meant[stand_in - stand_ins::kFirst] == c;
  }

  // The stand-in `stand_in` stands for `c` now: the glyph of what it stood for before
  // goes, and `c`'s comes back if it was here. True when the font's glyphs changed. A
  // colour glyph's rows count in the colour texture's `colour_rows`, any other's in the
  // atlas's `rows`.
  bool stands_for(char32_t stand_in, char32_t c, int rows, int colour_rows) {
    auto rows_of = [&](const ImFontGlyph& g) {
      return static_cast<float>(is_colour_glyph_u(g.U0) ? colour_rows : rows);
    };
    if (meant.empty()) meant.resize(stand_ins::kRoom);
    char32_t& was = meant[stand_in - stand_ins::kFirst];
    if (was == c) return false;
    bool changed = false;
    ImFont& f = *font.font;
    if (was != 0) {
      for (int i = 0; i < f.Glyphs.Size; ++i) {
        if (f.Glyphs[i].Codepoint != stand_in) continue;
        ImFontGlyph g = f.Glyphs[i];
        g.V0 *= rows_of(g);
        g.V1 *= rows_of(g);
        parked[was] = g;
        colour_drawn.erase(static_cast<ImWchar>(stand_in));
        f.Glyphs.erase(f.Glyphs.Data + i);
        changed = true;
        break;
      }
      untake(stand_in);
    }
    was = c;
    if (auto it = parked.find(c); it != parked.end()) {
      if (!f.Glyphs.empty() && f.Glyphs.back().Codepoint == '\t') f.Glyphs.pop_back();  // comes back on the rebuild
      ImFontGlyph g = it->second;
      g.Codepoint = stand_in;
      g.V0 /= rows_of(g);
      g.V1 /= rows_of(g);
      f.Glyphs.push_back(g);
      if (is_colour_glyph_u(g.U0) && g.U1 > g.U0) colour_drawn[static_cast<ImWchar>(stand_in)] = 0;  // drawn now
      parked.erase(it);
      take(stand_in);
      changed = true;
    }
    return changed;
  }
};

GlyphAtlas::GlyphAtlas(ImFontAtlas& atlas, std::vector<Font> fonts, int max_height, FinderFactory make_finder,
                       std::function<void()> found)
    : atlas_(atlas),
      max_height_(std::max(max_height, atlas.TexHeight)),
      make_finder_(std::move(make_finder)),
      found_(std::move(found)),
      packer_(atlas.TexWidth, rows_taken(atlas)),
      colour_packer_(kColourWidth, 0, true) {
  for (std::size_t i = 0; i < fonts.size(); ++i) slots_.push_back({fonts[i], static_cast<std::uint32_t>(i), {}});
}

GlyphAtlas::~GlyphAtlas() = default;

GlyphAtlas::Slot* GlyphAtlas::slot_of(const ImFont* font) {
  if (last_ && last_->font.font == font) return const_cast<Slot*>(last_);
  for (Slot& s : slots_) {
    if (s.font.font == font) {
      last_ = &s;
      return &s;
    }
  }
  return nullptr;
}

void GlyphAtlas::want(const ImFont* font, std::string_view text) {
  if (!font) return;
  Slot* slot = nullptr;
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
    if (static_cast<unsigned char>(*s) < 0x80) {  // the atlas has every character drawn from here
      ++s;
      continue;
    }
    const utf8::Decoded d = utf8::decode(std::string_view(s, static_cast<std::size_t>(end - s)));
    s += d.size;
    // As the toolkit is given it: a broken sequence is U+FFFD, which is always there; a
    // character past its 16 bits comes as its stand-in, drawn with the character's glyph.
    if (!d.valid) continue;
    // What the stand-in is lent for: the character, or the character as a variation selector
    // after it asks it to be drawn.
    const char32_t lent = stand_ins::lent_under(d.cp, std::string_view(s, static_cast<std::size_t>(end - s)));
    const char32_t c = stand_ins::stand_in_for(lent);
    if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX || c == IM_UNICODE_CODEPOINT_INVALID) continue;
    if (c != d.cp) {  // a stand-in, which may have stood for another character when last drawn
      if (!slot && !(slot = slot_of(font))) return;
      if (slot->stands_for(c, lent, atlas_.TexHeight, colour_height_)) {
        slot->font.font->BuildLookupTable();  // rare: only when a stand-in goes to another
        ++generation_;
      }
    }
    if (const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
      if (!g->Colored) continue;
      if (!slot && !(slot = slot_of(font))) return;
      const auto it = slot->colour_drawn.find(static_cast<ImWchar>(c));
      if (it != slot->colour_drawn.end()) it->second = frame_;
      continue;
    }
    if (!slot && !(slot = slot_of(font))) return;
    if (!slot->take(c)) continue;
    wants_.push_back({slot->tag, c, slot->font.size, slot->font.oversample, slot->font.bold, c != d.cp ? lent : 0});
  }
}

void GlyphAtlas::ask() {
  ++frame_;
  if (wants_.empty()) return;
  if (!finder_) finder_ = make_finder_(found_);
  if (finder_) finder_->ask(std::exchange(wants_, {}));
}

std::size_t GlyphAtlas::outstanding() const { return wants_.size() + (finder_ ? finder_->outstanding() : 0); }

bool GlyphAtlas::add_found(FontTexture& texture) {
  if (!finder_) return false;
  // Room given up since the colour texture was last full goes to the glyphs that found it
  // so, when they are drawn again.
  const std::uint64_t generation = generation_;
  bool tried_freeing = false;
  if (!no_room_.empty()) {
    tried_freeing = true;
    if (free_colour_glyphs(texture)) {
      for (const auto& [slot, c] : no_room_) {
        slot->untake(c);
      }
      no_room_.clear();
    }
  }
  const std::vector<FoundGlyph> found = finder_->take_found();
  std::vector<Placed> placed;
  // Every glyph is placed first, so that each texture grows once.
  for (const FoundGlyph& f : found) {
    if (f.want.font >= slots_.size() || !f.glyph) continue;  // no font has it: it stays U+FFFD
    if (f.want.drawn != 0 && !slots_[f.want.font].meant_now(f.want.code_point, f.want.drawn)) {
      continue;  // its stand-in went to another
    }
    if (auto p = place(f, texture, tried_freeing)) placed.push_back(*p);
  }
  if (placed.empty()) return generation_ != generation;
  grow_textures(texture);

  std::vector<Slot*> touched;
  for (const Placed& p : placed) {
    if (std::find(touched.begin(), touched.end(), p.slot) == touched.end()) {
      touched.push_back(p.slot);
      // The lookup table's build appends a tab glyph unless the last one is it already:
      // it goes, to come back after the new glyphs.
      ImFont& font = *p.slot->font.font;
      if (!font.Glyphs.empty() && font.Glyphs.back().Codepoint == '\t') font.Glyphs.pop_back();
    }
    add_glyph(p, texture);
  }
  for (Slot* s : touched) s->font.font->BuildLookupTable();
  ++generation_;
  return true;
}

std::optional<GlyphAtlas::Placed> GlyphAtlas::place(const FoundGlyph& f, FontTexture& texture, bool& tried_freeing) {
  Slot& slot = slots_[f.want.font];
  const GlyphBitmap& g = *f.glyph;
  if (g.width == 0 || g.height == 0) return Placed{&slot, &f, {}};  // a blank takes its advance only
  const bool colour = g.colour;
  const int max_rows = colour ? std::min(kColourMaxRows, texture.max_height())
                              : std::min(max_height_, texture.max_height());
  auto at = (colour ? colour_packer_ : packer_).place(g.width + kPadding, g.height + kPadding, max_rows);
  if (!at && colour && !tried_freeing) {
    tried_freeing = true;
    if (free_colour_glyphs(texture)) at = colour_packer_.place(g.width + kPadding, g.height + kPadding, max_rows);
  }
  if (!at && colour) no_room_.emplace_back(&slot, static_cast<ImWchar>(f.want.code_point));
  if (!at) {
    if (!full_logged_[colour ? 1 : 0]) {
      log::warn(kTarget, "font atlas full: further characters are drawn as U+FFFD",
                {{"max_rows", max_rows}, {"colour", colour}});
      full_logged_[colour ? 1 : 0] = true;
    }
    return std::nullopt;
  }
  return Placed{&slot, &f, *at};
}

void GlyphAtlas::grow_textures(FontTexture& texture) {
  if (packer_.bottom() > atlas_.TexHeight) {
    // Twice as tall: its texture coordinates stay exact, and the glyphs they point at are
    // sampled as the atlas's own were.
    const int rows = std::min({power_of_two_from(packer_.bottom()), max_height_, texture.max_height()});
    texture.grow(atlas_.TexWidth, rows);
    set_atlas_height(atlas_, rows);
    log::info(kTarget, "font atlas grown for characters shown", {{"rows", rows}, {"width", atlas_.TexWidth}});
  }
  if (colour_packer_.bottom() > colour_height_) {
    const int rows = std::min({power_of_two_from(std::max(colour_packer_.bottom(), kColourFirstRows)), kColourMaxRows,
                               texture.max_height()});
    texture.grow_colour(kColourWidth, rows);
    if (colour_height_ > 0) set_colour_height(atlas_, colour_height_, rows);
    colour_height_ = rows;
    log::info(kTarget, "colour glyphs' texture grown for characters shown", {{"rows", rows}, {"width", kColourWidth}});
  }
}

void GlyphAtlas::add_glyph(const Placed& p, FontTexture& texture) {
  const GlyphBitmap& g = *p.glyph->glyph;
  ImFont& font = *p.slot->font.font;
  const bool colour = g.colour;
  const float w = static_cast<float>(colour ? kColourWidth : atlas_.TexWidth);
  const float h = static_cast<float>(colour ? colour_height_ : atlas_.TexHeight);
  const float u = colour ? kColourGlyphU : 0.0f;
  if (g.width > 0 && g.height > 0) {
    if (colour) {
      texture.write_colour(p.at.x, p.at.y, g.width, g.height, g.alpha.data());
    } else {
      texture.write(p.at.x, p.at.y, g.width, g.height, g.alpha.data());
    }
  }
  const float top = std::floor(font.Ascent + 0.5f);  // where ImGui's builder puts the baseline
  font.AddGlyph(nullptr, static_cast<ImWchar>(p.glyph->want.code_point), g.x0, g.y0 + top, g.x1, g.y1 + top,
                u + static_cast<float>(p.at.x) / w, static_cast<float>(p.at.y) / h,
                u + static_cast<float>(p.at.x + g.width) / w, static_cast<float>(p.at.y + g.height) / h, g.advance);
  // Drawn in its own colours: the toolkit gives it white at the text's alpha.
  font.Glyphs.back().Colored = colour ? 1 : 0;
  if (colour && g.width > 0 && g.height > 0) {
    p.slot->colour_drawn[static_cast<ImWchar>(p.glyph->want.code_point)] = frame_;
  }
}

bool GlyphAtlas::free_colour_glyphs(FontTexture& texture) {
  if (colour_height_ == 0) return false;
  std::vector<std::uint8_t> clear;
  // Its box back to the packer, its texels cleared: filtering reads past a glyph's edge.
  auto give_back = [&](const ImFontGlyph& g, float rows) {
    const int x = static_cast<int>(std::lround((g.U0 - kColourGlyphU) * kColourWidth));
    const int y = static_cast<int>(std::lround(g.V0 * rows));
    const int w = static_cast<int>(std::lround((g.U1 - g.U0) * kColourWidth));
    const int h = static_cast<int>(std::lround((g.V1 - g.V0) * rows));
    if (w <= 0 || h <= 0) return;
    colour_packer_.free({x, y}, w + kPadding);
    clear.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    texture.write_colour(x, y, w, h, clear.data());
  };
  std::size_t freed = 0;
  for (Slot& slot : slots_) {
    // Parked glyphs are drawn by none: their characters are not shown.
    for (auto it = slot.parked.begin(); it != slot.parked.end();) {
      if (!is_colour_glyph_u(it->second.U0)) {
        ++it;
        continue;
      }
      give_back(it->second, 1.0f);  // its rows in texels
      it = slot.parked.erase(it);
      ++freed;
    }
    std::vector<ImWchar> gone;
    for (auto it = slot.colour_drawn.begin(); it != slot.colour_drawn.end();) {
      if (it->second + 2 < frame_) {
        gone.push_back(it->first);
        it = slot.colour_drawn.erase(it);
      } else {
        ++it;
      }
    }
    if (gone.empty()) continue;
    std::sort(gone.begin(), gone.end());
    ImFont& f = *slot.font.font;
    int kept = 0;
    for (int i = 0; i < f.Glyphs.Size; ++i) {
      const ImFontGlyph g = f.Glyphs[i];
      const ImWchar c = static_cast<ImWchar>(g.Codepoint);
      if (g.Colored && std::binary_search(gone.begin(), gone.end(), c)) {
        give_back(g, static_cast<float>(colour_height_));
        slot.untake(c);  // asked for when drawn again
        continue;
      }
      f.Glyphs[kept++] = g;
    }
    f.Glyphs.resize(kept);
    f.BuildLookupTable();
    freed += gone.size();
  }
  if (freed == 0) return false;
  ++generation_;
  if (!freed_logged_) {
    log::info(kTarget, "colour glyphs not drawn lately give their room to new ones", {{"glyphs", freed}});
    freed_logged_ = true;
  }
  return true;
}

void route_colour_glyphs(ImDrawData& draw, ImTextureID font, ImTextureID colour) {
  for (int l = 0; l < draw.CmdListsCount; ++l) {
    ImDrawList& list = *draw.CmdLists[l];
    // The common frame: no colour glyph in the list, nothing to do.
    bool any = false;
    for (const ImDrawVert& v : list.VtxBuffer) {
      if (is_colour_glyph_u(v.uv.x)) {
        any = true;
        break;
      }
    }
    if (!any) continue;
    ImVector<ImDrawCmd> cmds;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback || cmd.TextureId != font) {
        cmds.push_back(cmd);
        continue;
      }
      // Runs of triangles that sample the same texture, each a command of its own.
      const unsigned end = std::min<unsigned>(cmd.IdxOffset + cmd.ElemCount, static_cast<unsigned>(list.IdxBuffer.Size));
      unsigned run = cmd.IdxOffset;
      bool run_colour = false;
      auto close_run = [&](unsigned at) {
        if (at == run) return;
        ImDrawCmd part = cmd;
        part.IdxOffset = run;
        part.ElemCount = at - run;
        part.TextureId = run_colour ? colour : font;
        cmds.push_back(part);
        run = at;
      };
      for (unsigned i = cmd.IdxOffset; i + 3 <= end; i += 3) {
        const unsigned first = cmd.VtxOffset + list.IdxBuffer[static_cast<int>(i)];
        const bool c = first < static_cast<unsigned>(list.VtxBuffer.Size) &&
                       is_colour_glyph_u(list.VtxBuffer[static_cast<int>(first)].uv.x);
        if (c != run_colour) {
          close_run(i);
          run_colour = c;
        }
      }
      close_run(cmd.IdxOffset + cmd.ElemCount);
    }
    // The colour glyphs' vertices at their coordinates in the colour texture (each once:
    // two triangles share them).
    for (const ImDrawCmd& cmd : cmds) {
      if (cmd.UserCallback || cmd.TextureId != colour || font == colour) continue;
      for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
        const unsigned at = cmd.VtxOffset + list.IdxBuffer[static_cast<int>(i)];
        if (at >= static_cast<unsigned>(list.VtxBuffer.Size)) continue;
        float& u = list.VtxBuffer[static_cast<int>(at)].uv.x;
        if (is_colour_glyph_u(u)) u -= kColourGlyphU;
      }
    }
    list.CmdBuffer.swap(cmds);
  }
}

}  // namespace qm::native::ui
