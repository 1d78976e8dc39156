#pragma once
// The GUI drawn on the CPU: each changed rectangle of a frame is drawn (cpu_raster.hpp)
// into an image the X server reads through shared memory, one under another, and put on
// the window. Nothing else of the window is touched, so what the desktop's direct path
// put there stays. GUI thread only.

#include "client/native/frame/window_painter.hpp"
#include "client/native/frame/x_present.hpp"
#include "client/native/ui/cpu_textures.hpp"

namespace qm::native {

class CpuPainter final : public WindowPainter {
 public:
  // `window` draws into the X window; `textures` holds what the draw lists sample.
  CpuPainter(XDesktopPresenter& window, const CpuTextures& textures);

  Damage area_to_draw(const Damage& damage, const PixelRect& window, bool everything) override;
  void draw(ImDrawData& draw, const Damage& area, const PixelRect& window, const ImVec4& clear) override;
  void present(const Damage& area, const Damage& damage, const PixelRect& window) override;
  void note_window_written(const PixelRect&) override {}
  bool resized() const override { return false; }
  std::size_t release_unused() override;

 private:
  XDesktopPresenter& window_;
  const CpuTextures& textures_;
  bool failed_before_ = false;
};

}  // namespace qm::native
