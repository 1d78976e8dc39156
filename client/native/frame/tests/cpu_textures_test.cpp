// Textures held in memory for the GUI drawn on the CPU: the screens' texture calls reach
// them through the GUI's textures, every write is noted, writes stay inside, the font
// atlas grows keeping its texels, and the desktop's texture is its framebuffer.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "client/native/frame/cpu_textures.hpp"
#include "client/native/ui/desktop_texture.hpp"
#include "client/native/ui/textures.hpp"

namespace qm::native {
namespace {

struct CpuStore {
  CpuTextures store;
  GuiTextures textures{store};
};

TEST(CpuTextures, TextureCallsKeepPixelsInMemoryAndWritesStayInside) {
  CpuStore s;
  const std::uint8_t red[4 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  const std::uint32_t name = s.textures.create(2, 2, red, TexelOrder::Rgba, TextureFilter::Linear);
  ASSERT_NE(name, 0u);
  EXPECT_EQ(s.textures.take_writes(), std::vector<std::uint32_t>{name}) << "a new texture is a write";
  auto t = s.store.texels(name);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 2u);
  EXPECT_EQ(t->stride, 8u);
  EXPECT_TRUE(t->linear);
  EXPECT_EQ(t->format, CpuTexels::Format::Rgba8);

  // A 3 x 3 write at (1, 1) keeps to the texture's one remaining texel.
  const std::uint8_t blue[9 * 4] = {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255,
                                    0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255};
  s.textures.write(name, {1, 1, 3, 3}, blue, 3, TexelOrder::Rgba);
  EXPECT_EQ(s.textures.take_writes(), std::vector<std::uint32_t>{name});
  t = s.store.texels(name);
  EXPECT_EQ(std::memcmp(t->data, red, 12), 0) << "texels outside the write kept";
  EXPECT_EQ(t->data[12], 0);
  EXPECT_EQ(t->data[14], 255);
  const std::vector<std::uint8_t> before(t->data, t->data + 16);
  s.textures.write(name, {5, 0, 1, 1}, blue, 1, TexelOrder::Rgba);
  t = s.store.texels(name);
  EXPECT_EQ(std::vector<std::uint8_t>(t->data, t->data + 16), before) << "a write wholly outside changes nothing";

  (void)s.textures.take_writes();
  s.textures.shrink(name);
  EXPECT_EQ(s.store.texels(name)->width, 0u) << "shrunk: nothing sampled";
  EXPECT_EQ(s.store.bytes(), 0u);
  EXPECT_TRUE(s.textures.take_writes().empty()) << "giving pixels back shows nothing new";
  s.textures.fill(name, 1, 1, red, TexelOrder::Rgba);
  EXPECT_EQ(s.store.texels(name)->width, 1u);

  { const GuiTexture owned = s.textures.own(name, 1, 1); }
  EXPECT_TRUE(s.store.texels(name)) << "a dropped texture lives until the frame's deletions";
  (void)s.textures.delete_queued();
  EXPECT_FALSE(s.store.texels(name)) << "deleted with the frame's queue";
}

// The font atlas taller: its rows keep their texels, the new ones are clear, and a
// texture cannot be made shorter this way.
TEST(CpuTextures, AnAtlasMadeTallerKeepsItsRows) {
  CpuTextures store;
  const std::uint8_t glyph[3 * 2] = {1, 2, 3, 4, 5, 6};
  const std::uint32_t name = store.create_texels(3, 2, glyph, CpuTexels::Format::Alpha8, true);
  store.extend(name, 5);
  const auto t = store.texels(name);
  ASSERT_TRUE(t);
  ASSERT_EQ(std::pair(t->width, t->height), std::pair(3u, 5u));
  EXPECT_EQ(std::vector<std::uint8_t>(t->data, t->data + 15),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  store.write(name, {1, 4, 2, 1}, glyph, 2, TexelOrder::Rgba);
  store.extend(name, 3);
  const auto same = store.texels(name);
  EXPECT_EQ(same->height, 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(same->data + 12, same->data + 15), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(CpuTextures, TheDesktopTextureIsItsFramebufferReadUnderItsLock) {
  CpuStore s;
  auto fb = std::make_shared<rfb::GuardedFramebuffer>(4, 2);
  std::memset(fb->fb.pixels().data(), 0x40, fb->fb.pixels().size());
  DesktopTexture desktop(s.textures);
  std::optional<GuiTexture> texture = desktop.create(fb);
  ASSERT_TRUE(texture);
  EXPECT_TRUE(s.store.is_view(texture->name()));
  EXPECT_EQ(s.store.bytes(), 0u) << "no copy of the desktop";

  // A change reaches the texture without any write into it.
  fb->fb.pixels()[0] = 0x99;
  const rfb::DirtyRect changed{0, 0, 1, 1};
  desktop.hold_changes(*texture, fb, {&changed, 1});
  desktop.catch_up();
  {
    const auto locks = s.store.lock_views();
    ASSERT_EQ(locks.size(), 1u);
    bool reader_got_in = true;
    std::thread([&] {
      reader_got_in = fb->mutex.try_lock();
      if (reader_got_in) fb->mutex.unlock();
    }).join();
    EXPECT_FALSE(reader_got_in) << "the reader waits while the picture is drawn";
    const auto t = s.store.texels(texture->name());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, CpuTexels::Format::Bgra8);
    EXPECT_EQ(t->width, 4u);
    EXPECT_EQ(t->data, fb->fb.pixels().data());
    EXPECT_EQ(t->data[0], 0x99);
  }
  // Two views of one framebuffer lock it once.
  const std::uint32_t second = s.store.create_desktop(fb);
  EXPECT_EQ(s.store.lock_views().size(), 1u);
  s.store.destroy({&second, 1});

  // Given back while the window shows the desktop: there is nothing to give.
  desktop.release();
  EXPECT_TRUE(s.store.texels(texture->name())) << "the view stays";

  // The session's end: its texture dropped, the framebuffer is no longer held here.
  texture.reset();
  desktop.forget_deleted(s.textures.delete_queued());
  EXPECT_EQ(desktop.damage().texture, 0u);
  EXPECT_EQ(fb.use_count(), 1) << "only the session holds its framebuffer";
}

}  // namespace
}  // namespace qm::native
