#pragma once
// The GUI's textures, whichever way the window is drawn. The window's painter keeps them
// (OpenGL's textures, or pixels in this process's memory where the CPU draws the GUI) behind
// one TextureBackend, chosen once when the window opens; the screens reach it through
// GuiTextures, which also notes every write (the shell then knows what a frame whose draw
// lists did not change still shows anew). The session desktop's texture keeps what it
// holds beside them (desktop_texture.hpp). Values that own a texture (GuiTexture) may be
// dropped on any thread: their names are deleted once a frame. GUI thread only.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/ui/assets.hpp"

namespace qm::native {

enum class TextureFilter { Linear, Nearest };

// The byte order of the pixels a texture is written from: red first (images), or blue
// first (the session desktop, as the framebuffer holds it).
enum class TexelOrder { Rgba, Bgra };

// Where the textures of the window's painter live. Names are never 0; 0 means none was made.
class TextureBackend {
 public:
  virtual ~TextureBackend() = default;

  // A texture of width x height RGBA texels from tightly packed rows (left undefined when
  // `pixels` is null), clamped at its edges, without mipmaps.
  virtual std::uint32_t create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                               TexelOrder order, TextureFilter filter) = 0;
  // The session desktop's texture of `fb` (called with its lock held), sampled nearest. A
  // view reads the framebuffer itself while the picture is drawn and takes no writes.
  virtual std::uint32_t create_desktop(const rfb::SharedFramebuffer& fb) = 0;
  virtual bool is_view(std::uint32_t name) const = 0;
  // New pixels of a new size, in the order the texture was made in.
  virtual void fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                    TexelOrder order) = 0;
  // Rectangle `r` from pixels whose rows lie `row_stride_pixels` apart, cut to the texture.
  virtual void write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels,
                     std::uint32_t row_stride_pixels, TexelOrder order) = 0;
  // Gives the pixels back; the name stays, holding nothing, until filled again.
  virtual void shrink(std::uint32_t name) = 0;
  virtual void destroy(std::span<const std::uint32_t> names) = 0;
  // The longest side a texture may have.
  virtual std::uint32_t max_side() const = 0;
};

class GuiTextures {
 public:
  explicit GuiTextures(TextureBackend& backend)
      : backend_(backend), queue_(std::make_shared<TextureDeletionQueue>()) {}

  TextureBackend& backend() { return backend_; }
  std::uint32_t max_texture_side() const { return backend_.max_side(); }

  // The backend's calls, with every write noted.
  std::uint32_t create(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels, TexelOrder order,
                       TextureFilter filter);
  void fill(std::uint32_t name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
            TexelOrder order);
  void write(std::uint32_t name, const rfb::DirtyRect& r, const std::uint8_t* pixels, std::uint32_t row_stride_pixels,
             TexelOrder order);
  // Not a write: what shows on screen did not change (the texture is not drawn meanwhile).
  void shrink(std::uint32_t name) { backend_.shrink(name); }

  GuiTexture upload_rgba(const RgbaImage& image, TextureFilter filter);
  // A texture the caller owns, deleted once a frame after it is dropped.
  GuiTexture own(std::uint32_t name, std::uint32_t width, std::uint32_t height) const {
    return GuiTexture(name, width, height, queue_);
  }
  const std::shared_ptr<TextureDeletionQueue>& queue() const { return queue_; }
  // Once a frame: deletes every texture dropped since the last call. Their names, for the
  // desktop texture to let go of what it held for one of them (DesktopTexture::forget_deleted).
  [[nodiscard]] std::vector<std::uint32_t> delete_queued();

  // The textures written since the last call, each once.
  std::vector<std::uint32_t> take_writes() { return std::exchange(written_, {}); }
  void note_write(std::uint32_t name);

 private:
  TextureBackend& backend_;
  std::shared_ptr<TextureDeletionQueue> queue_;
  std::vector<std::uint32_t> written_;
};

// ImGui's name for a texture.
inline void* imgui_texture_id(std::uint32_t name) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(name)); }
inline void* imgui_texture_id(const GuiTexture& t) { return imgui_texture_id(t.name()); }
inline std::uint32_t texture_name(void* id) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(id)); }

}  // namespace qm::native
