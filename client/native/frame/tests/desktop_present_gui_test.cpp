// The desktop's changes put straight on a real X window (a private Xvfb, the software
// OpenGL renderer): the texture step hands the presenter the framebuffer's dirty
// rectangles, which overlap here as updates of one frame do, and the window then shows the
// framebuffer exactly, with each changed pixel put once. Both ways are run: the X server
// reading the framebuffer itself (it lives in shared memory), and the presenter's own
// image where the framebuffer is ordinary memory. What is put is counted by the
// presenter, not timed. Once the desktop's texture goes, so does all the presenter held.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "client/native/frame/desktop_present.hpp"
#include "client/native/frame/gl_textures.hpp"
#include "client/native/frame/x_window.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/testing/rfb_probe.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/ui/desktop_texture.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::native {
namespace {

constexpr std::uint32_t kW = 320, kH = 200;

class XPresentGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "no Xvfb";
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    window_ = SDL_CreateWindow("present", 0, 0, kW, kH, SDL_WINDOW_SHOWN | SDL_WINDOW_OPENGL);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    gl_ = SDL_GL_CreateContext(window_);
    ASSERT_NE(gl_, nullptr) << SDL_GetError();
    SDL_GL_MakeCurrent(window_, gl_);
    reader_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    if (reader_) XCloseDisplay(reader_);
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }

  // Pixels of the window that differ from the framebuffer's.
  int differing(rfb::GuardedFramebuffer& g) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE) return -1;
    XImage* img = XGetImage(reader_, info.info.x11.window, 0, 0, kW, kH, AllPlanes, ZPixmap);
    if (!img) return -1;
    int bad = 0;
    std::lock_guard<std::mutex> lock(g.mutex);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const unsigned long v = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        const std::uint8_t* p = g.fb.pixels().data() + (std::size_t{y} * kW + x) * 4;
        if ((v & 0xff) != p[0] || ((v >> 8) & 0xff) != p[1] || ((v >> 16) & 0xff) != p[2]) ++bad;
      }
    }
    XDestroyImage(img);
    return bad;
  }

  test::XvfbDisplay display_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  Display* reader_ = nullptr;
};

// Paints `r` of the framebuffer in a colour of its own and records it dirty, as the
// reader does.
void paint(rfb::GuardedFramebuffer& g, const rfb::DirtyRect& r, std::uint8_t seed) {
  std::lock_guard<std::mutex> lock(g.mutex);
  for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
    for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
      std::uint8_t* p = g.fb.pixels().data() + (std::size_t{y} * kW + x) * 4;
      p[0] = static_cast<std::uint8_t>(seed + x), p[1] = static_cast<std::uint8_t>(seed * 3 + y), p[2] = seed, p[3] = 255;
    }
  }
  rfb::mark_drawn(g.fb, r);
}

TEST_F(XPresentGui, OverlappingChangesReachTheWindowOncePerPixel) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "read from the framebuffer" : "through the presenter's own image");
    auto x = XWindow::open(window_);
    ASSERT_NE(x, nullptr) << "the test display's visual is drawn to directly";
    auto presenter = std::make_unique<DesktopPresenter>(*x);
    GlTextures backend;
    GuiTextures textures(backend);
    DesktopTexture desktop(textures);
    if (shared) desktop.set_pixel_memory(presenter->pixel_memory());
    test::RfbProbe probe(kW, kH);
    rfb::GuardedFramebuffer& g = probe.framebuffer();
    std::optional<GuiTexture> texture;
    DesktopDamage& damage = desktop.damage();
    auto frame = [&] {
      update_view_texture(probe.shared_framebuffer(), texture, desktop, probe.stats());
      presenter->take(damage);
      const bool put = presenter->present(damage, DesktopPlacement{0, 0});
      damage.to_window.clear();
      return put;
    };

    // The first frame puts the whole desktop.
    paint(g, {0, 0, kW, kH}, 40);
    ASSERT_TRUE(frame());
    EXPECT_EQ(presenter->from_framebuffer(), shared);
    EXPECT_EQ(presenter->pixels_put(), std::uint64_t{kW} * kH);
    EXPECT_EQ(differing(g), 0);

    // Three updates of one frame, two of them overlapping and one inside another: their
    // union is 100x60 + 100x60 - 50x30 + 40x200 - 40x60 (the column crosses the second).
    paint(g, {10, 10, 100, 60}, 90);
    paint(g, {60, 40, 100, 60}, 140);
    paint(g, {20, 20, 10, 10}, 190);
    paint(g, {120, 0, 40, 200}, 230);
    ASSERT_TRUE(frame());
    const std::uint64_t area = 100 * 60 + 100 * 60 - 50 * 30 + 40 * 200 - 40 * 60;
    EXPECT_EQ(presenter->pixels_put(), std::uint64_t{kW} * kH + area);
    EXPECT_EQ(differing(g), 0);

    // A frame without changes puts nothing.
    EXPECT_FALSE(frame());
    EXPECT_EQ(presenter->pixels_put(), std::uint64_t{kW} * kH + area);
    EXPECT_GT(presenter->bytes_held(), 0u);

    // The session ends: its texture goes with the frame's deletions, and the presenter
    // lets go of the framebuffer and of any image of its own with the next frame.
    const std::weak_ptr<rfb::PixelMemory> memory = g.fb.memory();
    texture.reset();
    desktop.forget_deleted(textures.delete_queued());
    presenter->take(damage);
    EXPECT_EQ(presenter->bytes_held(), 0u);
    EXPECT_EQ(memory.use_count(), 1) << "only the framebuffer holds its pixels";
  }
}

}  // namespace
}  // namespace qm::native
