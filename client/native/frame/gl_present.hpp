#pragma once
// How an OpenGL frame reaches the window when only part of the picture changed. Only
// the damaged rectangles are drawn (the scissor cuts every draw command to them), and
// then, as the GLX in use allows, chosen once at start and logged:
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
#include <string_view>

#include "client/native/frame/frame_damage.hpp"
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

class GlPresenter final : public WindowPainter {
 public:
  // For the OpenGL context current on `window`; `software` when OpenGL draws on the CPU.
  GlPresenter(SDL_Window* window, bool software);
  PresentMethod method() const { return method_; }

  // The pixels to draw for a frame whose picture changed in `damage`: the whole window
  // when `everything`, when only a full swap is possible or the back buffer is unknown.
  Damage area_to_draw(const Damage& damage, const PixelRect& window, bool everything) override;
  // Draws `draw` inside `area` only, over the clear colour. The draw data's clip
  // rectangles are restored afterwards.
  void draw(ImDrawData& draw, const Damage& area, const PixelRect& window, const ImVec4& clear) override;
  // Puts the frame drawn in `area` (its own damage `damage`) on the window.
  void present(const Damage& area, const Damage& damage, const PixelRect& window) override;
  // Pixels the window got without OpenGL (the desktop's direct path).
  void note_window_written(const PixelRect& r) override { history_.note_outside(r); }
  // Whether the next frame must be drawn whole: the last one was drawn while OpenGL's
  // buffers still had the window's old size (they follow it only after a swap).
  bool resized() const override { return resized_; }

 private:
  PixelRect drawable_size() const;
  bool copy_sub_buffers(const Damage& area, const PixelRect& window);

  SDL_Window* window_ = nullptr;
  PresentMethod method_ = PresentMethod::Swap;
  PixelRect drawable_size_;   // the X window's size when this frame was drawn
  PixelRect presented_size_;  // and at the last swap
  bool resized_ = false;
  void* display_ = nullptr;      // the GLX display and drawable, for the extensions
  unsigned long drawable_ = 0;
  void (*copy_sub_buffer_)(void*, unsigned long, int, int, int, int) = nullptr;
  DamageHistory history_;
};

}  // namespace qm::native
