#pragma once
// The GUI drawn with OpenGL: the window's context, Dear ImGui's OpenGL3 renderer on it and
// the textures (gl_textures.hpp). Only the damaged rectangles of a frame are drawn (the
// scissor cuts every draw command to them), and then, as the GLX in use allows, chosen
// once at start and logged:
//   - copy sub-buffer (GLX_MESA_copy_sub_buffer, as Xvfb's GLX offers): only those
//     rectangles are copied from the back buffer to the window; everything else on the
//     window stays as it is, including what the desktop's direct path put there;
//   - buffer age (GLX_EXT_buffer_age, as real drivers offer): the back buffer still holds
//     an older frame, so the damage of every frame since is drawn too, then swapped;
//   - otherwise the whole frame is drawn and swapped.
// With a software renderer copying sub-buffers comes first, since a swap still sends
// the whole buffer to the X server; elsewhere buffer age does. GUI thread only.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/base/result.hpp"
#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/gl_textures.hpp"
#include "client/native/frame/window_painter.hpp"

struct SDL_Window;

namespace qm::native {

enum class PresentMethod { CopySubBuffer, BufferAge, Swap };
std::string_view present_method_name(PresentMethod m);

// What a back buffer of a given age lacks: the damage of the frames swapped since it was
// last shown, and whatever reached the window without OpenGL meanwhile.
class DamageHistory {
 public:
  static constexpr std::size_t kFrames = 4;

  // Pixels put on the window outside OpenGL since the last swap: no back buffer has them.
  void note_outside(const PixelRect& r) { outside_.add(r); }
  // What must be drawn into a back buffer `age` swaps old (0: contents unknown) so that
  // it shows a frame whose own damage is `now`.
  Damage repaint(unsigned age, const Damage& now, const PixelRect& window) const;
  // After the swap of a frame whose own damage was `now`.
  void swapped(const Damage& now);
  // Nothing older can be trusted any more (a resize, an exposed window).
  void forget();

 private:
  std::array<Damage, kFrames> frames_{};  // frames_[0]: the last swap's
  std::size_t known_ = 0;                 // how many of frames_ hold a swap
  Damage outside_;
};

class GlPainter final : public WindowPainter {
 public:
  // Makes the window's context current on this thread and starts ImGui's renderer on it,
  // with the fonts; an error when there is no context to be had.
  static Result<std::unique_ptr<GlPainter>, std::string> open(SDL_Window* window);
  ~GlPainter() override;
  GlPainter(const GlPainter&) = delete;
  GlPainter& operator=(const GlPainter&) = delete;

  PresentMethod method() const { return method_; }
  // Whether the driver draws on the CPU (llvmpipe and the like): then a frame of a large
  // window costs far more than copying the desktop's changed pixels to it.
  bool draws_in_software() const { return software_; }

  TextureBackend& textures() override { return textures_; }
  ui::FontTexture& font_texture() override { return font_; }
  void new_frame() override;
  // The whole window is drawn when asked, when only a full swap is possible or the back
  // buffer is unknown; otherwise what changed (and what an older back buffer lacks). The
  // draw data's clip rectangles are restored afterwards.
  void draw(ImDrawData& draw, const Damage& changed, const PixelRect& window, bool whole) override;
  void present() override;
  // The last frame was drawn while OpenGL's buffers still had the window's old size (they
  // follow it only after a swap).
  bool needs_whole_frame() const override { return resized_; }
  void note_window_written(const PixelRect& r) override { history_.note_outside(r); }
  void release_unused(const DesktopDamage& desktop) override;

 private:
  GlPainter(SDL_Window* window, void* context);
  PixelRect drawable_size() const;
  Damage area_to_draw(const Damage& damage, const PixelRect& window, bool everything);
  bool copy_sub_buffers(const Damage& area, const PixelRect& window);

  // ImGui's font texture: one channel read as white with that alpha where the driver can
  // swizzle, white RGBA with the glyph in the alpha otherwise. Colour glyphs are RGBA in
  // a texture of their own, made when the first comes.
  class FontTexture final : public ui::FontTexture {
   public:
    void grow(int width, int height) override;
    void write(int x, int y, int width, int height, const std::uint8_t* alpha) override;
    int max_height() const override { return max_side; }
    void grow_colour(int width, int height) override;
    void write_colour(int x, int y, int width, int height, const std::uint8_t* rgba) override;
    bool one_channel = false;
    int max_side = 0;
    unsigned colour_name = 0;  // 0: none yet
    int colour_height = 0;
  };

  SDL_Window* window_ = nullptr;
  void* context_ = nullptr;  // the SDL_GLContext
  GlTextures textures_;
  FontTexture font_;
  bool software_ = false;
  PresentMethod method_ = PresentMethod::Swap;
  PixelRect drawable_size_;   // the X window's size when this frame was drawn
  PixelRect presented_size_;  // and at the last swap
  bool resized_ = false;
  Damage area_, changed_;     // what the last draw() drew, and what changed in it
  PixelRect window_px_;
  void* display_ = nullptr;   // the GLX display and drawable, for the extensions
  unsigned long drawable_ = 0;
  void (*copy_sub_buffer_)(void*, unsigned long, int, int, int, int) = nullptr;
  DamageHistory history_;
  bool released_before_ = false;
};

}  // namespace qm::native
