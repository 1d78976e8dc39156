#pragma once
// The font atlas grows by the characters its fonts lack, as they come to be shown. The
// atlas is built once with the scripts of the embedded DejaVu; any other character a text
// of the frame holds is noted for the font that draws it (want), asked of the glyph finder
// at the end of the frame (ask), and its glyph put into the atlas before a later frame
// (add_found): below the glyphs already there, in the painter's texture, with the font's
// lookup tables rebuilt. ImGui cannot take glyphs while a frame is built, so a character
// is drawn as U+FFFD, and measured as wide as that, in the frames until its glyph comes;
// layouts kept from frame to frame lay out anew when `generation` changes. A character no
// font on the machine has stays U+FFFD and is asked for once. New glyphs take the rows
// the built atlas left free (its height is a power of two); when they are full it grows
// to twice its height, which keeps every texture coordinate exact, up to a bound: past
// it, new characters stay U+FFFD. A colour font's glyphs go into a texture of their own the
// same way (FontTexture); once that is at its bound, the glyphs no text drew in the last
// two frames give their room to new ones, and come back when they are drawn again. GUI
// thread only.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/native/ui/glyph_finder.hpp"

namespace qm::native::ui {

// The atlas's texels as the window's painter keeps them, one byte a texel, and beside
// them the glyphs of colour fonts, four bytes a texel (red, green, blue, alpha, not
// premultiplied) in a texture of their own, sampled linearly, made when the first comes.
class FontTexture {
 public:
  virtual ~FontTexture() = default;
  // `height` rows from now on (more than before): the rows it had keep their texels, the
  // new ones are clear.
  virtual void grow(int width, int height) = 0;
  // Texels from tightly packed rows `width` wide, at (x, y).
  virtual void write(int x, int y, int width, int height, const std::uint8_t* alpha) = 0;
  // The most rows it can have.
  virtual int max_height() const = 0;
  // The colour glyphs' texture `width` x `height` (made clear on the first call; then more
  // rows than before, the rows it had keeping their texels) and texels written into it.
  virtual void grow_colour(int width, int height) = 0;
  virtual void write_colour(int x, int y, int width, int height, const std::uint8_t* rgba) = 0;
};

// A colour glyph's texture coordinates are those in the colour glyphs' texture, with this
// added across: ImGui draws every glyph from the atlas, and the painters route the
// triangles so marked to the colour texture (route_colour_glyphs).
inline constexpr float kColourGlyphU = 2.0f;
inline bool is_colour_glyph_u(float u) { return u >= kColourGlyphU - 0.5f; }

// The draw commands of `draw` that sample `font` split where their triangles sample a
// colour glyph, those parts sampling `colour` at the glyph's own coordinates. Nothing
// changes in a frame without colour glyphs, and the order of what is drawn stays.
void route_colour_glyphs(ImDrawData& draw, ImTextureID font, ImTextureID colour);

// Boxes placed in rows ("shelves") below the rows already taken, left to right: a box
// goes on the first shelf as tall as it, or up to a quarter taller, with room left,
// otherwise on a new shelf under the last. A packer that `frees` takes boxes back: their
// room goes to later boxes on the same shelf, and a shelf left empty takes any box no
// taller than it.
class ShelfPacker {
 public:
  struct Spot {
    int x = 0, y = 0;
  };
  ShelfPacker(int width, int top, bool frees = false) : width_(width), bottom_(top), frees_(frees) {}
  // Where a `w` x `h` box goes; none when it is wider than the atlas or would end below
  // row `max_bottom`.
  std::optional<Spot> place(int w, int h, int max_bottom);
  // The box placed at `at`, `w` wide, taken back (a packer that frees only).
  void free(Spot at, int w);
  // The first row under every box placed.
  int bottom() const { return bottom_; }

 private:
  struct Shelf {
    int y = 0, height = 0, used = 0;
    std::vector<std::pair<int, int>> boxes;  // x and width, by x; kept where the packer frees
    bool holes = false;                      // a box was taken back
  };
  int width_;
  int bottom_;
  bool frees_;
  std::vector<Shelf> shelves_;
};

// The atlas `rows` tall instead of its height now: every texture coordinate that points into
// it (glyphs, the white texel, the lines; not the colour glyphs) points at the same texels.
void set_atlas_height(ImFontAtlas& atlas, int rows);

class GlyphAtlas {
 public:
  // One of the atlas's fonts and how its glyphs are drawn.
  struct Font {
    ImFont* font = nullptr;
    float size = 13.0f;
    bool bold = false;
    int oversample = 1;
  };
  using FinderFactory = std::function<std::unique_ptr<GlyphFinder>(std::function<void()> found)>;

  // Once the atlas is built. `found` runs on the finder's thread when glyphs are ready;
  // the finder is made on the first want. The atlas grows to `max_height` rows at most.
  GlyphAtlas(ImFontAtlas& atlas, std::vector<Font> fonts, int max_height, FinderFactory make_finder,
             std::function<void()> found);
  ~GlyphAtlas();
  GlyphAtlas(const GlyphAtlas&) = delete;
  GlyphAtlas& operator=(const GlyphAtlas&) = delete;

  // Notes the characters of `text` that `font` has no glyph for, yet. `text` is as kept,
  // not as the toolkit is given it: a character past U+FFFF is wanted under its stand-in.
  void want(const ImFont* font, std::string_view text);
  // After the frame: asks for what it wanted.
  void ask();
  // Between frames: the glyphs found go into the atlas and `texture`. True when any did.
  bool add_found(FontTexture& texture);

  // Counts the times glyphs came in.
  std::uint64_t generation() const { return generation_; }
  // Glyphs asked for and not yet added or known to be absent.
  std::size_t outstanding() const;
  int height() const { return atlas_.TexHeight; }
  int colour_height() const { return colour_height_; }

 private:
  struct Slot;
  // A glyph found and where it goes in its texture.
  struct Placed {
    Slot* slot;
    const FoundGlyph* glyph;
    ShelfPacker::Spot at;
  };
  Slot* slot_of(const ImFont* font);
  // Where the glyph goes; a colour one finding its texture full first has the room of glyphs
  // no frame draws freed, unless `tried_freeing`.
  std::optional<Placed> place(const FoundGlyph& f, FontTexture& texture, bool& tried_freeing);
  // The colour glyphs no text drew in the last two frames, and those parked, leave their
  // fonts and give their room in the colour texture back; they are asked for again when
  // drawn. True when any did.
  bool free_colour_glyphs(FontTexture& texture);
  void grow_textures(FontTexture& texture);
  void add_glyph(const Placed& p, FontTexture& texture);

  ImFontAtlas& atlas_;
  std::vector<Slot> slots_;
  const Slot* last_ = nullptr;
  int max_height_;
  FinderFactory make_finder_;
  std::function<void()> found_;
  std::unique_ptr<GlyphFinder> finder_;
  std::vector<GlyphWant> wants_;
  ShelfPacker packer_;
  ShelfPacker colour_packer_;
  int colour_height_ = 0;  // rows of the colour glyphs' texture; 0: not made yet
  // Colour glyphs that found the texture full: asked for again once a glyph gives up its room.
  std::vector<std::pair<Slot*, ImWchar>> no_room_;
  std::uint64_t frame_ = 0;  // frames asked for
  std::uint64_t generation_ = 0;
  bool full_logged_[2] = {false, false};  // the atlas's, the colour texture's
  bool freed_logged_ = false;
};

}  // namespace qm::native::ui
