#pragma once
// Dear ImGui without a renderer, for tests of windows: frames are laid out with the
// client's fonts and their draw data dropped, or read back as the text they draw.

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/core/base/utf8.hpp"
#include "client/native/ui/fonts.hpp"

namespace qm::native::test {

class HeadlessImGui {
 public:
  explicit HeadlessImGui(ImVec2 display = ImVec2(1280, 800)) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    // As both painters do: a window's draw list may pass 65,536 vertices, as long as no
    // one draw command does.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ui::load_fonts(io);
  }
  ~HeadlessImGui() { ImGui::DestroyContext(); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;
};

// The painter's font texture, kept in memory to look at. What a painter could not do (a
// write outside it, a growth that is none) is noted in `faults`.
struct FontTexels final : ui::FontTexture {
  int width = 0, height = 0, max = 1 << 20, grows = 0;
  std::vector<std::uint8_t> texels;
  std::vector<std::string> faults;
  explicit FontTexels(const ImFontAtlas& atlas)
      : width(atlas.TexWidth), height(atlas.TexHeight), texels(static_cast<std::size_t>(width) * height) {}
  void grow(int w, int h) override {
    if (w != width || h <= height) {
      faults.push_back("grown from " + std::to_string(width) + "x" + std::to_string(height) + " to " +
                       std::to_string(w) + "x" + std::to_string(h));
    }
    texels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    height = h;
    ++grows;
  }
  void write(int x, int y, int w, int h, const std::uint8_t* alpha) override {
    if (!(x >= 0 && y >= 0 && x + w <= width && y + h <= height)) {
      faults.push_back("written at " + std::to_string(x) + "," + std::to_string(y) + ", " + std::to_string(w) + "x" +
                       std::to_string(h) + ", outside " + std::to_string(width) + "x" + std::to_string(height));
      return;
    }
    for (int r = 0; r < h; ++r) std::copy_n(alpha + r * w, w, texels.begin() + (y + r) * width + x);
  }
  int max_height() const override { return max; }
  // The colour glyphs' texture, four bytes a texel.
  int colour_width = 0, colour_height = 0;
  std::vector<std::uint8_t> colour;
  void grow_colour(int w, int h) override {
    if ((colour_width != 0 && w != colour_width) || h <= colour_height) {
      faults.push_back("colour texture grown from " + std::to_string(colour_width) + "x" +
                       std::to_string(colour_height) + " to " + std::to_string(w) + "x" + std::to_string(h));
    }
    colour_width = w;
    colour_height = h;
    colour.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  }
  void write_colour(int x, int y, int w, int h, const std::uint8_t* rgba) override {
    if (!(x >= 0 && y >= 0 && x + w <= colour_width && y + h <= colour_height)) {
      faults.push_back("colour written outside its texture");
      return;
    }
    for (int r = 0; r < h; ++r) {
      std::copy_n(rgba + static_cast<std::size_t>(r) * w * 4, w * 4,
                  colour.begin() + (static_cast<std::ptrdiff_t>(y + r) * colour_width + x) * 4);
    }
  }
  // The coverage under a glyph's texture rectangle; for a colour glyph, its texels'
  // channels, each weighed differently, in the colour texture.
  long ink(const ImFontGlyph& g) const {
    long sum = 0;
    if (ui::is_colour_glyph_u(g.U0)) {
      const float u0 = g.U0 - ui::kColourGlyphU, u1 = g.U1 - ui::kColourGlyphU;
      for (int y = static_cast<int>(g.V0 * colour_height + 0.5f); y < static_cast<int>(g.V1 * colour_height + 0.5f); ++y) {
        for (int x = static_cast<int>(u0 * colour_width + 0.5f); x < static_cast<int>(u1 * colour_width + 0.5f); ++x) {
          const std::uint8_t* t = &colour[(static_cast<std::size_t>(y) * colour_width + x) * 4];
          sum += t[0] + 3L * t[1] + 7L * t[2] + 13L * t[3];
        }
      }
      return sum;
    }
    for (int y = static_cast<int>(g.V0 * height + 0.5f); y < static_cast<int>(g.V1 * height + 0.5f); ++y) {
      for (int x = static_cast<int>(g.U0 * width + 0.5f); x < static_cast<int>(g.U1 * width + 0.5f); ++x) {
        sum += texels[static_cast<std::size_t>(y) * width + x];
      }
    }
    return sum;
  }
};

// Between frames, as the shell does it: the glyphs the frames wanted are asked for and
// added once found. False when they did not all come in time.
bool add_wanted_glyphs(FontTexels& texels);

// The glyphs of every font, by the texture corner their quads start at. Built once for
// all the draw lists of a frame: a frame of a long history holds many glyphs, and the
// tests read every frame.
class GlyphCorners {
 public:
  GlyphCorners() {
    for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& g : f->Glyphs) {
        if (g.Visible) by_corner_.emplace(key(g.U0, g.V0), &g);
      }
    }
  }
  const ImFontGlyph* at(float u, float v) const {
    auto it = by_corner_.find(key(u, v));
    return it == by_corner_.end() ? nullptr : it->second;
  }

 private:
  static std::uint64_t key(float u, float v) {
    return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(u)) << 32) | std::bit_cast<std::uint32_t>(v);
  }
  std::unordered_map<std::uint64_t, const ImFontGlyph*> by_corner_;
};

// The characters one draw list of the last rendered frame drew, in drawing order, as UTF-8; blanks draw no
// glyph and so do not appear. A glyph is a quad whose corners carry its texture
// coordinates in the font atlas. With `visible_only`, only glyphs that reach into their
// draw command's clip rectangle count: what is on screen, not what was scrolled away.
inline std::string drawn_text(const ImDrawList& list, const GlyphCorners& glyphs, bool visible_only = true) {
  std::string out;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.ElemCount == 0) continue;
    unsigned first = ~0u, last = 0;
    for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
      const unsigned v = cmd.VtxOffset + list.IdxBuffer[static_cast<int>(i)];
      first = std::min(first, v);
      last = std::max(last, v);
    }
    for (unsigned v = first; v + 3 <= last;) {
      const ImDrawVert& a = list.VtxBuffer[static_cast<int>(v)];
      const ImDrawVert& c = list.VtxBuffer[static_cast<int>(v + 2)];
      const ImFontGlyph* g = glyphs.at(a.uv.x, a.uv.y);
      if (g == nullptr || c.uv.x != g->U1 || c.uv.y != g->V1) {
        ++v;
        continue;
      }
      const ImVec4& clip = cmd.ClipRect;
      if (!visible_only || (a.pos.x < clip.z && c.pos.x > clip.x && a.pos.y < clip.w && c.pos.y > clip.y)) {
        append_utf8(out, g->Codepoint);
      }
      v += 4;
    }
  }
  return out;
}

inline std::string drawn_text(const ImDrawList& list, bool visible_only = true) {
  return drawn_text(list, GlyphCorners(), visible_only);
}

// The same over all the draw lists of the last rendered frame, in the order they are drawn.
inline std::string drawn_text(bool visible_only = true) {
  std::string out;
  const ImDrawData* data = ImGui::GetDrawData();
  const GlyphCorners glyphs;
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) out += drawn_text(*data->CmdLists[l], glyphs, visible_only);
  return out;
}

// The most vertices one draw command of the last rendered frame can address: the span
// from its VtxOffset to the next command's offset (or the list's end). A renderer with
// 16-bit indices draws at most 65,536; a text that passed that would wrap its indices
// around and draw garbage, or fail the toolkit's assertion.
inline std::size_t largest_command_vertices() {
  std::size_t largest = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    std::set<unsigned> offsets;
    for (const ImDrawCmd& cmd : list->CmdBuffer) offsets.insert(cmd.VtxOffset);
    offsets.insert(static_cast<unsigned>(list->VtxBuffer.Size));
    for (auto it = offsets.begin(); std::next(it) != offsets.end(); ++it) {
      largest = std::max<std::size_t>(largest, *std::next(it) - *it);
    }
  }
  return largest;
}

// The highest alpha of the untextured vertices (fills, lines, outlines) that the last
// rendered frame drew in the colour `rgb` (its alpha ignored); -1 when none. Anti-aliased
// edges fade out to alpha 0, so the fill's own alpha is the highest.
inline int solid_alpha(ImU32 rgb) {
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  int best = -1;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.uv.x != white.x || v.uv.y != white.y) continue;
      if ((v.col & ~IM_COL32_A_MASK) != (rgb & ~IM_COL32_A_MASK)) continue;
      best = std::max(best, static_cast<int>((v.col & IM_COL32_A_MASK) >> IM_COL32_A_SHIFT));
    }
  }
  return best;
}

// The horizontal extent (left, right) of the untextured vertices that the last rendered
// frame drew in the colour `rgb` at full alpha (a button's fill, a rule), or none.
inline std::optional<std::pair<float, float>> solid_extent(ImU32 rgb) {
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  std::optional<std::pair<float, float>> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.uv.x != white.x || v.uv.y != white.y || v.col != (rgb | IM_COL32_A_MASK)) continue;
      if (!out) out = std::pair{v.pos.x, v.pos.x};
      out->first = std::min(out->first, v.pos.x);
      out->second = std::max(out->second, v.pos.x);
    }
  }
  return out;
}

}  // namespace qm::native::test
