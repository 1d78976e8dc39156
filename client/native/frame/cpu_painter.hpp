#pragma once
// The GUI drawn on the CPU, where OpenGL would only draw on the CPU too: each changed
// rectangle of a frame is drawn (cpu_raster.hpp) into an image the X server reads through
// shared memory, the rectangles one under another, and put on the window. Nothing else of
// the window is touched, so what the desktop's direct path put there stays. The textures
// live in this process's memory (cpu_textures.hpp). GUI thread only.

#include <vector>

#include "client/native/frame/cpu_textures.hpp"
#include "client/native/frame/window_painter.hpp"
#include "client/native/frame/x_window.hpp"

namespace qm::native {

class CpuPainter final : public WindowPainter {
 public:
  // Draws into `window`; makes the font texture and tells ImGui what it draws.
  explicit CpuPainter(XWindow& window);
  ~CpuPainter() override;
  CpuPainter(const CpuPainter&) = delete;
  CpuPainter& operator=(const CpuPainter&) = delete;

  TextureBackend& textures() override { return textures_; }
  ui::FontTexture& font_texture() override { return font_; }
  void new_frame() override {}
  // A frame larger than one image (a window past XImageBuffer::kMaxSide) goes in bands,
  // each put on the window before the next is drawn; present() puts the last.
  void draw(ImDrawData& draw, const Damage& changed, const PixelRect& window, bool whole) override;
  void present() override;
  void release_unused(const DesktopDamage& desktop) override;

 private:
  // A rectangle of the window and where it lies in the image.
  struct Piece {
    PixelRect at;
    int image_y = 0;
  };
  void put(const std::vector<Piece>& pieces);

  // The font atlas at one byte a texel, among the textures, and the colour glyphs' RGBA
  // texture once the first comes.
  class FontTexels final : public ui::FontTexture {
   public:
    explicit FontTexels(CpuTextures& textures) : textures_(textures) {}
    void grow(int width, int height) override;
    void write(int x, int y, int width, int height, const std::uint8_t* alpha) override;
    int max_height() const override { return static_cast<int>(CpuTextures::kMaxSide); }
    void grow_colour(int width, int height) override;
    void write_colour(int x, int y, int width, int height, const std::uint8_t* rgba) override;
    std::uint32_t name = 0;
    std::uint32_t colour_name = 0;  // 0: none yet

   private:
    CpuTextures& textures_;
  };

  XWindow& window_;
  CpuTextures textures_;
  FontTexels font_{textures_};
  XImageBuffer image_;
  std::vector<Piece> drawn_;  // in the image, not yet on the window
  bool failed_before_ = false;
  bool released_before_ = false;
};

}  // namespace qm::native
