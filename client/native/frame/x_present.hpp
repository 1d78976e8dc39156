#pragma once
// Puts changed parts of the remote desktop straight on the X window, as a plain X viewer
// does: converted into a shared-memory image (MIT-SHM) and copied by the X server, or,
// where the server offers no shared memory, sent with XPutImage. With a software OpenGL
// renderer a whole OpenGL frame of a 1080p window costs tens of milliseconds of CPU; this
// costs one conversion of the changed pixels and the server's copy of them.
//
// The image mirrors the desktop texture: every part of the texture's pixels goes through
// it, whether the frame then reaches the window this way or through OpenGL, so the texture
// can catch up from it after frames that bypassed OpenGL. GUI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/native/ui/gl_textures.hpp"

struct SDL_Window;
struct ImDrawData;

namespace qm::native {

// Where the desktop texture shows in the window, in window pixels, drawn 1:1.
struct DesktopPlacement {
  int x = 0, y = 0;
};

class XDesktopPresenter {
 public:
  // None when the window is not an X11 window or its visual is not 24 or 32 bit
  // TrueColor or DirectColor with whole bytes per colour.
  static std::unique_ptr<XDesktopPresenter> open(SDL_Window* window);
  ~XDesktopPresenter();
  XDesktopPresenter(const XDesktopPresenter&) = delete;
  XDesktopPresenter& operator=(const XDesktopPresenter&) = delete;

  // Copies the frame's parts into the image. Unless the image holds every pixel of the
  // texture (after a part that covers it whole), it cannot stand for the texture: false.
  bool take(const DesktopDamage& damage);
  // Whether the image holds texture `name` in full.
  bool mirrors(std::uint32_t name) const { return valid_ && name == texture_; }
  // Puts the parts of the last take() on the window, the texture's corner at `at`.
  // Waits until the server has read them, so the image may be written again.
  void present(const DesktopDamage& damage, DesktopPlacement at);
  // Writes the image's rectangle `r` into texture `name`.
  void catch_up(std::uint32_t name, const rfb::DirtyRect& r) const;

  bool shared_memory() const;

 private:
  struct Impl;
  explicit XDesktopPresenter(std::unique_ptr<Impl> impl);
  bool ensure_image(std::uint32_t width, std::uint32_t height);
  void convert(const DesktopPart& part);

  std::unique_ptr<Impl> impl_;
  std::uint32_t texture_ = 0;
  bool valid_ = false;
};

// In the frame's draw lists: the single quad that draws texture `name` (width x height
// texels) at 1:1 on whole window pixels, with nothing drawn over any part of it later.
// None when the texture is drawn otherwise (scaled, cut, several times, tinted) or when
// something covers it.
std::optional<DesktopPlacement> find_unobstructed_desktop(const ImDrawData& draw, std::uint32_t name,
                                                          std::uint32_t width, std::uint32_t height);

}  // namespace qm::native
