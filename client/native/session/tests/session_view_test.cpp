// The session view without a window: which parts of the framebuffer reach the texture,
// where the image and the monitor slices go, how pointer positions map to remote pixels,
// zoom and pan limits, wheel clicks, and what one frame's input sends to the workspace
// (read back from the RFB command queue of a real session handle).

#include "client/native/session/session_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "client/core/base/log.hpp"
#include "client/native/session/keysyms.hpp"
#include "client/native/testing/rfb_probe.hpp"

namespace qm::native {
namespace {

using input::Key;
using input::Modifiers;
using input::Rect;
using input::Vec2;
using test::RfbProbe;

// ---------------------------------------------------------------------------------
// Texture upload.

struct RecordingUploader : TextureUploader {
  std::vector<std::string> calls;
  std::uint32_t next_name = 1;
  rfb::PixelAllocator memory;  // what it asks the framebuffer to move into

  std::optional<GuiTexture> create(const rfb::SharedFramebuffer& fb) override {
    calls.push_back("create " + std::to_string(fb->fb.width) + "x" + std::to_string(fb->fb.height));
    return GuiTexture(next_name++, fb->fb.width, fb->fb.height, nullptr);
  }
  // Each part with the first byte of its first and of its last pixel, read out of the
  // framebuffer as the call finds it.
  void hold_changes(GuiTexture& t, const rfb::SharedFramebuffer& fb, std::span<const rfb::DirtyRect> parts) override {
    const rfb::Framebuffer& f = fb->fb;
    for (const rfb::DirtyRect& r : parts) {
      const auto byte = [&](std::uint32_t x, std::uint32_t y) {
        return std::to_string(f.pixels()[(std::size_t{y} * f.width + x) * 4]);
      };
      calls.push_back("changes " + std::to_string(t.name()) + " " + std::to_string(r.x) + "," + std::to_string(r.y) +
                      " " + std::to_string(r.width) + "x" + std::to_string(r.height) + " first " + byte(r.x, r.y) +
                      " last " + byte(r.x + r.width - 1, r.y + r.height - 1));
    }
  }
  rfb::PixelAllocator pixel_memory() const override { return memory; }
};

void paint(rfb::GuardedFramebuffer& g, std::uint32_t x, std::uint32_t y, std::uint8_t v) {
  g.fb.pixels()[(std::size_t{y} * g.fb.width + x) * 4] = v;
}

TEST(ViewTexture, OnlyDirtyRectanglesInsideTheBufferAreUploaded) {
  RfbProbe probe(1920, 1080);
  auto& fb = probe.framebuffer();
  RecordingUploader up;
  std::optional<GuiTexture> tex;

  // First frame: the whole buffer, into a new texture.
  auto size = update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_EQ(size.width, 1920u);
  EXPECT_EQ(up.calls, (std::vector<std::string>{"create 1920x1080"}));
  ASSERT_TRUE(tex);
  EXPECT_FALSE(fb.fb.changed);
  EXPECT_TRUE(fb.fb.dirty.empty());

  // Nothing changed: nothing copied.
  up.calls.clear();
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_TRUE(up.calls.empty());

  // Three dirty rectangles, one reaching past the right edge: two partial updates.
  paint(fb, 10, 20, 7);
  paint(fb, 300, 0, 9);
  paint(fb, 14, 24, 3);
  paint(fb, 300, 1079, 11);
  fb.fb.dirty = {{10, 20, 5, 5}, {1900, 0, 40, 10}, {300, 0, 1, 1080}};
  fb.fb.changed = true;
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_EQ(up.calls, (std::vector<std::string>{"changes 1 10,20 5x5 first 7 last 3",
                                                "changes 1 300,0 1x1080 first 9 last 11"}));
  EXPECT_FALSE(fb.fb.changed);
  EXPECT_TRUE(fb.fb.dirty.empty());

  // Changed without a dirty list: the whole content, same texture.
  up.calls.clear();
  fb.fb.changed = true;
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_EQ(up.calls, (std::vector<std::string>{"changes 1 0,0 1920x1080 first 0 last 0"}));

  // The server resized the desktop: a new texture of the new size, although the dirty
  // list holds entries.
  up.calls.clear();
  fb.fb.resize(1280, 720);
  fb.fb.dirty.push_back({0, 0, 10, 10});
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_EQ(up.calls, (std::vector<std::string>{"create 1280x720"}));
  EXPECT_EQ(tex->width(), 1280u);
}

// Updates that overlap between two frames (a window dragged, a line retyped) reach the
// texture once per pixel: every pixel of their union in exactly one part.
TEST(ViewTexture, OverlappingDirtyRectanglesAreUploadedOncePerPixel) {
  RfbProbe probe(64, 48);
  auto& fb = probe.framebuffer();
  struct Counting : TextureUploader {
    std::vector<int> writes = std::vector<int>(64 * 48, 0);
    std::optional<GuiTexture> create(const rfb::SharedFramebuffer& f) override {
      return GuiTexture(1, f->fb.width, f->fb.height, nullptr);
    }
    void hold_changes(GuiTexture&, const rfb::SharedFramebuffer&, std::span<const rfb::DirtyRect> parts) override {
      for (const rfb::DirtyRect& r : parts) {
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
          for (std::uint32_t x = r.x; x < r.x + r.width; ++x) ++writes[y * 64 + x];
        }
      }
    }
  } up;
  std::optional<GuiTexture> tex;
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());

  const std::vector<rfb::DirtyRect> rects = {{0, 0, 20, 20}, {10, 10, 20, 20}, {5, 5, 2, 2}, {0, 40, 64, 8},
                                             {30, 0, 4, 48}, {10, 10, 20, 20}};
  fb.fb.dirty = rects;
  fb.fb.changed = true;
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  for (std::uint32_t y = 0; y < 48; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const bool dirty = std::any_of(rects.begin(), rects.end(), [&](const rfb::DirtyRect& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      });
      ASSERT_EQ(up.writes[y * 64 + x], dirty ? 1 : 0) << x << "," << y;
    }
  }
}

// A texture's framebuffer moves into the memory its uploader asks for, once, with its
// content; the move waits for a new texture.
TEST(ViewTexture, FramebufferMovesIntoTheUploadersMemoryWithANewTexture) {
  RfbProbe probe(32, 16);
  auto& fb = probe.framebuffer();
  paint(fb, 3, 2, 42);
  struct Tagged : rfb::PixelMemory {
    explicit Tagged(std::size_t n) : PixelMemory(new std::uint8_t[n](), n) {}
    ~Tagged() override { delete[] data(); }
  };
  int handed_out = 0;
  RecordingUploader up;
  up.memory = [&](std::size_t n) {
    ++handed_out;
    return std::make_shared<Tagged>(n);
  };
  std::optional<GuiTexture> tex;
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_EQ(handed_out, 1);
  EXPECT_NE(dynamic_cast<Tagged*>(fb.fb.memory().get()), nullptr);
  EXPECT_EQ(fb.fb.pixels()[(2 * 32 + 3) * 4], 42);
  fb.fb.changed = true;
  update_view_texture(probe.shared_framebuffer(), tex, up, probe.stats());
  EXPECT_EQ(handed_out, 1);
  // The reader's resize takes the same memory.
  fb.fb.resize(40, 20);
  EXPECT_EQ(handed_out, 2);
}

// ---------------------------------------------------------------------------------
// Geometry.

TEST(ViewGeometry, FittedImageAndOneToOneZoomWithPan) {
  const FramebufferSize hd{1920, 1080};
  auto sharp = place_image(DisplayMode::SharpText, {1000, 1000}, hd, 3.0f, {50, 50});
  ASSERT_TRUE(sharp);
  EXPECT_FLOAT_EQ(sharp->size.x, 1000.0f);
  EXPECT_FLOAT_EQ(sharp->size.y, 562.5f);
  EXPECT_EQ(sharp->offset, (Vec2{0, 0}));

  // Zoom 2: S = 2000 x 1125, E = (500, 62.5); the stored pan (700, -10) is used as (500, -10).
  auto zoomed = place_image(DisplayMode::OneToOne, {1000, 1000}, hd, 2.0f, {700, -10});
  ASSERT_TRUE(zoomed);
  EXPECT_FLOAT_EQ(zoomed->size.x, 2000.0f);
  EXPECT_FLOAT_EQ(zoomed->size.y, 1125.0f);
  EXPECT_FLOAT_EQ(zoomed->offset.x, 0.0f);
  EXPECT_FLOAT_EQ(zoomed->offset.y, -72.5f);

  // Zoom 1 fits: no offset whatever the pan; a non-finite zoom counts as 1.
  for (float z : {1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto fit = place_image(DisplayMode::OneToOne, {1000, 1000}, hd, z, {300, 300});
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->offset, (Vec2{0, 0})) << z;
    EXPECT_FLOAT_EQ(fit->size.x, 1000.0f) << z;
  }

  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(place_image(DisplayMode::SharpText, {1000, 1000}, {0, 0}, 1, {}));
  EXPECT_FALSE(place_image(DisplayMode::SharpText, {inf, 1000}, hd, 1, {}));
  EXPECT_EQ(available_area({std::numeric_limits<float>::quiet_NaN(), 0.2f}), (Vec2{1, 1}));
}

MonitorLayout two_monitors() {
  MonitorLayout l;
  l.monitors = {{0, 0, 0, 0, 1920, 1080}, {1920, 0, 1920, 0, 1280, 1024}};
  l.size = {3200, 1080};
  l.total_width = 3200;
  l.max_height = 1080;
  return l;
}

TEST(ViewGeometry, EachMonitorShowsItsOwnSliceOfTheRemoteDesktop) {
  const MonitorLayout layout = two_monitors();
  const Rect area{{10, 20}, {3210, 1100}};
  auto slices = screen_slices(area, {3200, 1080}, &layout, {3200, 1080});
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0], (ScreenSlice{{{10, 20}, {1930, 1100}}, {{0, 0}, {0.6f, 1}}}));
  EXPECT_EQ(slices[1].dest, (Rect{{1930, 20}, {3210, 1044}}));
  EXPECT_FLOAT_EQ(slices[1].uv.min.x, 0.6f);
  EXPECT_FLOAT_EQ(slices[1].uv.max.x, 1.0f);
  EXPECT_FLOAT_EQ(slices[1].uv.max.y, 1024.0f / 1080.0f);

  // Half the size: everything scales by 0.5.
  auto half = screen_slices({{0, 0}, {1600, 540}}, {1600, 540}, &layout, {3200, 1080});
  EXPECT_EQ(half[1].dest, (Rect{{960, 0}, {1600, 512}}));

  // No layout: the whole desktop stretched over the area.
  auto stretched = screen_slices(area, {3200, 1080}, nullptr, {1920, 1080});
  EXPECT_EQ(stretched, (std::vector<ScreenSlice>{{area, {{0, 0}, {1, 1}}}}));
  EXPECT_TRUE(screen_slices(area, {3200, 1080}, &layout, {0, 1080}).empty());
}

TEST(ViewGeometry, PointerPositionsMapToRemotePixels) {
  const Rect image{{0, 0}, {1000, 562.5f}};
  EXPECT_EQ(map_to_image({500, 281.25f}, image, {1920, 1080}), (RemotePoint{960, 540}));
  EXPECT_EQ(map_to_image({1000, 562.5f}, image, {1920, 1080}), (RemotePoint{1920, 1080}));
  EXPECT_EQ(map_to_image({-40, 9000}, image, {1920, 1080}), (RemotePoint{0, 1080}));
  EXPECT_EQ(map_to_image({5, 5}, {{5, 5}, {5, 5}}, {1920, 1080}), (RemotePoint{0, 0}));

  const MonitorLayout layout = two_monitors();
  const Rect area{{0, 0}, {3200, 1080}};
  // Below the shorter second monitor: the last monitor whose columns hold x.
  EXPECT_EQ(map_to_monitors({2000, 1050}, area, {3200, 1080}, layout), (RemotePoint{2000, 1023}));
  EXPECT_EQ(map_to_monitors({100, 100}, area, {3200, 1080}, layout), (RemotePoint{100, 100}));
  EXPECT_EQ(map_to_monitors({3199.5f, 0}, area, {3200, 1080}, layout), (RemotePoint{3199, 0}));
  EXPECT_EQ(map_to_monitors({4000, 10}, area, {3200, 1080}, layout), std::nullopt);
  // Drawn at half size: positions scale back up.
  EXPECT_EQ(map_to_monitors({1000, 270}, {{0, 0}, {1600, 540}}, {1600, 540}, layout), (RemotePoint{2000, 540}));
}

TEST(ViewGeometry, ZoomAndPanStayWithinLimits) {
  SessionViewState view;
  view.display_mode = DisplayMode::OneToOne;
  const Vec2 avail{1000, 1000};
  const FramebufferSize hd{1920, 1080};
  EXPECT_FALSE(apply_zoom_delta(view, 1.0005f, avail, hd));
  EXPECT_FALSE(apply_zoom_delta(view, std::numeric_limits<float>::quiet_NaN(), avail, hd));
  EXPECT_EQ(view.zoom, 1.0f);
  EXPECT_TRUE(apply_zoom_delta(view, 10.0f, avail, hd));
  EXPECT_EQ(view.zoom, 4.0f);

  // At zoom 2 the image is 2000 x 1125: pan at most (500, 62.5) either way.
  view.zoom = 2.0f;
  apply_pan_delta(view, {900, -900}, avail, hd);
  EXPECT_NEAR(view.pan.x, 500.0f, 0.01f);
  EXPECT_NEAR(view.pan.y, -62.5f, 0.01f);
  // Zooming back out pulls the pan in.
  EXPECT_TRUE(apply_zoom_delta(view, 0.5f, avail, hd));
  EXPECT_EQ(view.pan, (Vec2{0, 0}));
  view.pan = {5, 5};
  EXPECT_TRUE(apply_zoom_delta(view, 2.0f, avail, {0, 0}));
  EXPECT_EQ(view.pan, (Vec2{0, 0}));

  // The "+" and "-" controls.
  float z = 1.0f;
  for (float want : {1.25f, 1.5625f, 1.953125f}) EXPECT_FLOAT_EQ(z = step_zoom(z, 1.25f), want);
  EXPECT_EQ(std::lround(z * 100), 195);
  EXPECT_EQ(step_zoom(1.0f, 1.0f / 1.25f), 1.0f);
  EXPECT_EQ(step_zoom(std::numeric_limits<float>::infinity(), 1.25f), 1.0f);
}

TEST(ViewGeometry, ScrollTurnsIntoAtMostEightWheelClicksAFrame) {
  float rem = 0.0f;
  EXPECT_EQ(wheel_clicks(rem, 40.0f), 2);
  EXPECT_FLOAT_EQ(rem, 12.0f);
  EXPECT_EQ(wheel_clicks(rem, 2.0f), 1);
  EXPECT_FLOAT_EQ(rem, 0.0f);
  EXPECT_EQ(wheel_clicks(rem, -15.0f), -1);
  EXPECT_FLOAT_EQ(rem, -1.0f);
  rem = 0.0f;
  EXPECT_EQ(wheel_clicks(rem, 1000.0f), 8);
  EXPECT_FLOAT_EQ(rem, 888.0f);
  int drained = 0;
  for (int frame = 0; frame < 20; ++frame) drained += wheel_clicks(rem, 0.0f);
  EXPECT_EQ(drained, 63);
  EXPECT_LT(std::fabs(rem), 14.0f);
  rem = 0.0f;
  EXPECT_EQ(wheel_clicks(rem, std::numeric_limits<float>::infinity()), 8);
  EXPECT_EQ(rem, 0.0f);
  EXPECT_EQ(wheel_clicks(rem, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(wheel_clicks(rem, 0.0f), 0);
}

// ---------------------------------------------------------------------------------
// Keyboard.

TEST(ViewKeyboard, FileListPastesAreWholeFileLists) {
  const std::pair<std::string_view, bool> table[] = {
      {"copy\nfile:///home/a/x.txt", true},
      {"CUT\r\nfile:///a\r\nfile:///b\r\n", true},
      {"file:///home/a/x.txt", true},
      {"  copy  \n\n  FILE:///tmp/y  ", true},
      {"copy", false},
      {"hello", false},
      {"", false},
      {"the word copy\nfile:///etc/passwd", false},
      {"copy\nfile:///a\nand some notes", false},
      {"notes\ncopy\nfile:///a", false},
      {"file:///a\ncopy", false},
  };
  for (auto [text, want] : table) EXPECT_EQ(is_file_list_paste(text), want) << text;
}

Modifiers mods(bool ctrl, bool shift = false, bool alt = false) {
  Modifiers m;
  m.ctrl = ctrl;
  m.command = ctrl;
  m.shift = shift;
  m.alt = alt;
  return m;
}

input::ev::KeyEv key(Key k, bool pressed, Modifiers m = {}) {
  input::ev::KeyEv e;
  e.key = k;
  e.pressed = pressed;
  e.modifiers = m;
  return e;
}

struct KeyboardFixture : ::testing::Test {
  RfbProbe probe;
  SessionViewState view;

  KeyboardOutcome run(std::vector<input::InputEvent> events, Modifiers end = {}, bool focused = true,
                      bool file_paste = true, bool typing = false, double time = 0.0) {
    KeyboardFrame f;
    f.time = time;
    f.events = &events;
    f.modifiers = end;
    f.focused = focused;
    f.file_paste_possible = file_paste;
    f.other_widget_typing = typing;
    return keyboard_step(probe.handle(), view, f);
  }
  static std::string down(std::uint32_t ks) { return RfbProbe::key(ks, true); }
  static std::string up(std::uint32_t ks) { return RfbProbe::key(ks, false); }
};

TEST_F(KeyboardFixture, ModifiersAreSentOnceWhenTheyChange) {
  run({}, mods(true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3)}));
  run({}, mods(true));
  EXPECT_TRUE(probe.take().empty());
  run({}, mods(true, true, true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE1), down(0xFFE9)}));
  run({}, {});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{up(0xFFE3), up(0xFFE1), up(0xFFE9)}));
}

TEST_F(KeyboardFixture, CopyCutAndPasteAreSynthesisedWithCtrlHeld) {
  // Ctrl held from an earlier frame; the toolkit's Copy event, then the C release, which
  // has nothing left to release.
  run({}, mods(true));
  probe.take();
  run({input::ev::Copy{}, key(Key::C, false, mods(true))}, mods(true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0x63), up(0x63)}));

  // Ctrl pressed, C typed and both released within one frame (a fast typist, xdotool):
  // the workspace still sees Ctrl around the c.
  run({}, {});
  probe.take();
  run({input::ev::Copy{}, key(Key::C, false, mods(true))}, {});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3), down(0x63), up(0x63), up(0xFFE3)}));

  run({input::ev::Cut{}}, mods(true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3), down(0x78), up(0x78)}));

  // Shift+Insert pastes without Ctrl held: Ctrl is pressed for the v and released after.
  run({}, mods(false, true));
  probe.take();
  run({input::ev::Paste{"hello"}}, mods(false, true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3), down(0x76), up(0x76), up(0xFFE3), "cut hello"}));

  run({input::ev::Paste{""}}, mods(false, true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3), down(0x76), up(0x76), up(0xFFE3)}));
}

TEST_F(KeyboardFixture, FilePasteOnlyForARealFileListThatTheSessionCanTake) {
  run({}, mods(true));
  probe.take();
  // The Paste key (no text on the clipboard) and Ctrl+V as a key: file-paste gestures.
  EXPECT_TRUE(run({key(Key::Paste, true, mods(true))}, mods(true)).paste_requested);
  EXPECT_TRUE(run({key(Key::V, true, mods(true)), key(Key::V, false, mods(true))}, mods(true)).paste_requested);
  EXPECT_TRUE(probe.take().empty());

  // A file list pasted as text: a file paste while the session takes files...
  EXPECT_TRUE(run({input::ev::Paste{"copy\nfile:///tmp/a.txt"}}, mods(true)).paste_requested);
  EXPECT_TRUE(probe.take().empty());
  // ...and the text it is otherwise, or when the view has no focus.
  EXPECT_FALSE(run({input::ev::Paste{"copy\nfile:///tmp/a.txt"}}, mods(true), true, false).paste_requested);
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0x76), up(0x76), "cut copy\nfile:///tmp/a.txt"}));
  EXPECT_FALSE(run({input::ev::Paste{"copy\nfile:///tmp/a.txt"}}, mods(true), false, true).paste_requested);
  EXPECT_EQ(probe.take().size(), 3u);
  // Text that merely contains such lines is always text.
  EXPECT_FALSE(run({input::ev::Paste{"notes:\ncopy\nfile:///tmp/a.txt"}}, mods(true)).paste_requested);
  EXPECT_EQ(probe.take().size(), 3u);
}

TEST_F(KeyboardFixture, NamedKeysChordsAndDroppedKeys) {
  log::capture_to_memory(true);
  run({key(Key::Enter, true), key(Key::Enter, false), key(Key::F5, true), key(Key::A, true)}, {});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFF0D), up(0xFF0D)}));

  // Ctrl+0 resets the zoom: the client takes it, so no 0 goes out, and Ctrl, still held
  // here, stays down in the workspace.
  view.zoom = 3.0f;
  view.pan = {10, 10};
  auto out = run({key(Key::Num0, true, mods(true)), key(Key::Num0, false, mods(true))}, mods(true));
  EXPECT_TRUE(out.zoom_reset);
  EXPECT_EQ(view.zoom, 1.0f);
  EXPECT_EQ(view.pan, (Vec2{0, 0}));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3)}));

  // Ctrl+Shift+Z goes out as a chord with the Ctrl still down; Ctrl+F5 and Alt+F4 are
  // dropped.
  run({key(Key::Z, true, mods(true, true)), key(Key::F5, true, mods(true, true))}, mods(true, true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE1), down(0x7A)}));
  run({key(Key::F4, true, mods(false, false, true))}, mods(false, false, true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{up(0xFFE3), up(0xFFE1), down(0xFFE9)}));

  // The log has no line per key; ten seconds after the first one, the counts by kind (the
  // A typed its character, so it is neither dropped nor named).
  EXPECT_TRUE(log::captured_lines().empty());
  const auto held = run({}, mods(false, false, true), true, true, false, 9.9);
  EXPECT_TRUE(log::captured_lines().empty());
  ASSERT_TRUE(held.counts_due_in) << "a frame is asked for when the counts are due";
  EXPECT_NEAR(*held.counts_due_in, 0.1, 1e-9);
  EXPECT_FALSE(run({}, mods(false, false, true), true, true, false, 10.0).counts_due_in);
  const auto lines = log::captured_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" INFO quillmarsh: kbd: key activity named=1 chords=1 dropped=3 clipboard=0 text=false"))
      << lines[0];
  run({}, {}, true, true, false, 30.0);
  EXPECT_EQ(log::captured_lines().size(), 1u) << "nothing to count, nothing written";
  log::capture_to_memory(false);
}

TEST_F(KeyboardFixture, TypedTextIsOnePressAndReleasePerCharacterAndNeverLogged) {
  log::capture_to_memory(true);
  // From U+0100 up a character goes out as its Unicode keysym (0x01000000 + the code
  // point), which an X desktop types; the bare code point would type nothing there.
  run({input::ev::Text{"H\xC3\xA9\xE2\x82\xAC \xE4\xB8\x96\xD0\xBF"}, input::ev::ImeCommit{"\xEF\xBC\x88"}}, {});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0x48), up(0x48), down(0xE9), up(0xE9), down(0x010020AC),
                                                    up(0x010020AC), down(0x20), up(0x20), down(0x01004E16),
                                                    up(0x01004E16), down(0x0100043F), up(0x0100043F),
                                                    down(0x0100FF08), up(0x0100FF08)}));
  run({input::ev::Paste{"pasted secret"}}, {}, true, true, false, 12.0);
  const auto lines = log::captured_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO quillmarsh: kbd: Paste (synthesising Ctrl+V) len=13")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("kbd: key activity named=0 chords=0 dropped=0 clipboard=1 text=true")) << lines[1];
  log::capture_to_memory(false);
}

// One line per clipboard shortcut as it goes out, with neither key nor content (a paste
// its length); a burst of them is held to the rate limit, the rest counted.
TEST_F(KeyboardFixture, ClipboardShortcutsAreLoggedWithoutTheirContentAndRateLimited) {
  log::capture_to_memory(true);
  run({input::ev::Copy{}, input::ev::Cut{}, input::ev::Paste{"hunter2"}, input::ev::Paste{""}}, mods(true));
  // A file list taken as files is no Ctrl+V.
  run({input::ev::Paste{"copy\nfile:///tmp/a.txt"}}, mods(true));
  std::vector<std::string> lines;
  for (const auto& l : log::captured_lines()) lines.push_back(l.substr(l.find(' ') + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{" INFO quillmarsh: kbd: Copy (synthesising Ctrl+C)",
                                            " INFO quillmarsh: kbd: Cut (synthesising Ctrl+X)",
                                            " INFO quillmarsh: kbd: Paste (synthesising Ctrl+V) len=7",
                                            " INFO quillmarsh: kbd: Paste (synthesising Ctrl+V) len=0"}));
  log::capture_to_memory(false);

  // A burst per window, whatever the user does: on a clock of the test's own, past any
  // window an earlier test opened.
  static std::atomic<std::uint64_t> now_us{std::uint64_t{1} << 62};
  log::set_limit_clock([] { return now_us.load(); });
  log::capture_to_memory(true);
  for (int i = 0; i < 50; ++i) run({input::ev::Copy{}}, mods(true));
  now_us += 10'000'000;
  run({input::ev::Copy{}}, mods(true));
  std::vector<std::string> copies;
  for (const auto& l : log::captured_lines()) {
    if (l.find("kbd: Copy") != std::string::npos) copies.push_back(l.substr(l.find(" INFO")));
  }
  log::capture_to_memory(false);
  log::set_limit_clock(nullptr);
  ASSERT_EQ(copies.size(), 11u);
  EXPECT_EQ(copies.back(), " INFO quillmarsh: kbd: Copy (synthesising Ctrl+C) suppressed=40");
}

TEST_F(KeyboardFixture, TypingInAClientTextFieldStaysOutOfTheWorkspace) {
  run({input::ev::Text{"secret"}, key(Key::Enter, true), input::ev::Paste{"x"}}, mods(false, true), true, true, true);
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE1)}));
}

// What the bridge hands the view in one frame: the events, the modifiers at its end, and
// whether a text field of the client had the keyboard.
struct KeyFrame {
  std::vector<input::InputEvent> events;
  Modifiers end;
  bool typing = false;
};

// A key stream's fault, if any: a release of a key that is not down, or a key still down
// at the end (a repeated press of a key that is down is auto-repeat).
std::string unbalanced(const std::vector<std::string>& wire) {
  std::vector<std::string> down;
  for (const std::string& line : wire) {
    const std::string keysym = line.substr(0, line.rfind(' '));
    const auto at = std::find(down.begin(), down.end(), keysym);
    if (line.ends_with(" down")) {
      if (at == down.end()) down.push_back(keysym);
    } else if (at == down.end()) {
      return "a release of " + keysym + " while it is up";
    } else {
      down.erase(at);
    }
  }
  return down.empty() ? "" : down.front() + " left down";
}

TEST_F(KeyboardFixture, EveryKeyTheWorkspaceGotDownGoesUp) {
  const Modifiers none, ctrl = mods(true), shift = mods(false, true), alt = mods(false, false, true),
                        all = mods(true, true, true);
  const std::string ctrl_down = down(0xFFE3), ctrl_up = up(0xFFE3), shift_down = down(0xFFE1),
                    shift_up = up(0xFFE1), alt_down = down(0xFFE9), alt_up = up(0xFFE9);
  const input::ev::WindowFocused unfocused{false}, refocused{true};
  struct Case {
    const char* name;
    std::vector<KeyFrame> frames;
    std::vector<std::string> wire;
  };
  const Case cases[] = {
      {"Ctrl+S, Ctrl let go first",
       {{{}, ctrl}, {{key(Key::S, true, ctrl)}, ctrl}, {{}, none}, {{key(Key::S, false)}, none}},
       {ctrl_down, down(0x73), ctrl_up, up(0x73)}},
      {"Ctrl+S, S let go first",
       {{{}, ctrl}, {{key(Key::S, true, ctrl)}, ctrl}, {{key(Key::S, false, ctrl)}, ctrl}, {{}, none}},
       {ctrl_down, down(0x73), up(0x73), ctrl_up}},
      {"Ctrl+S within one frame, Ctrl let go first",
       {{{key(Key::S, true, ctrl), key(Key::S, false)}, none}},
       {ctrl_down, down(0x73), ctrl_up, up(0x73)}},
      {"Ctrl+Alt+Shift+K, the modifiers let go first",
       {{{key(Key::K, true, all)}, all}, {{}, none}, {{key(Key::K, false)}, none}},
       {ctrl_down, shift_down, alt_down, down(0x6B), ctrl_up, shift_up, alt_up, up(0x6B)}},
      {"Shift+Right, Shift let go first",
       {{{key(Key::ArrowRight, true, shift)}, shift}, {{key(Key::ArrowRight, false)}, none}},
       {shift_down, down(0xFF53), shift_up, up(0xFF53)}},
      {"a chord key held down repeats and goes up once",
       {{{key(Key::S, true, ctrl), key(Key::S, true, ctrl), key(Key::S, true, ctrl)}, ctrl},
        {{key(Key::S, false)}, none}},
       {ctrl_down, down(0x73), down(0x73), down(0x73), ctrl_up, up(0x73)}},
      {"the focus lost mid-chord, after the window layer's own releases",
       {{{key(Key::S, true, ctrl)}, ctrl}, {{key(Key::S, false, ctrl), unfocused}, none}},
       {ctrl_down, down(0x73), up(0x73), ctrl_up}},
      {"the focus lost mid-chord, the keys let go elsewhere",
       {{{key(Key::S, true, ctrl)}, ctrl}, {{unfocused}, ctrl}, {{key(Key::S, false)}, none}},
       {ctrl_down, down(0x73), up(0x73), ctrl_up}},
      {"the focus back with Ctrl still held: Ctrl goes down again with the next key",
       {{{key(Key::S, true, ctrl)}, ctrl},
        {{unfocused}, ctrl},
        {{refocused}, ctrl},
        {{key(Key::A, true, ctrl), key(Key::A, false, ctrl)}, ctrl},
        {{}, none}},
       {ctrl_down, down(0x73), up(0x73), ctrl_up, ctrl_down, down(0x61), up(0x61), ctrl_up}},
      {"Ctrl+Alt+Shift+P is the client's: no p, and its modifiers go up as they are let go",
       {{{key(Key::P, true, all)}, all}, {{key(Key::P, false, all)}, all}, {{}, ctrl}, {{}, none}},
       {ctrl_down, shift_down, alt_down, shift_up, alt_up, ctrl_up}},
      {"Ctrl+0 is the client's; Ctrl+S after it with Ctrl kept down",
       {{{key(Key::Num0, true, ctrl), key(Key::Num0, false, ctrl)}, ctrl},
        {{key(Key::S, true, ctrl), key(Key::S, false, ctrl)}, ctrl},
        {{}, none}},
       {ctrl_down, down(0x73), up(0x73), ctrl_up}},
      {"Ctrl+0 with a chord key still held: the key goes up when it is let go",
       {{{key(Key::S, true, ctrl), key(Key::Num0, true, ctrl)}, ctrl},
        {{key(Key::Num0, false, ctrl), key(Key::S, false, ctrl)}, ctrl},
        {{}, none}},
       {ctrl_down, down(0x73), up(0x73), ctrl_up}},
      {"Alt+F goes out once, not also as the f it types",
       {{{key(Key::F, true, alt), input::ev::Text{"f"}}, alt}, {{key(Key::F, false)}, none}},
       {alt_down, down(0x66), alt_up, up(0x66)}},
      {"a key pressed while a client text field had the keyboard is not released",
       {{{key(Key::Enter, true)}, none, true}, {{key(Key::Enter, false)}, none}},
       {}},
      {"a key down in the workspace goes up while a client text field has the keyboard",
       {{{key(Key::ArrowRight, true)}, none}, {{key(Key::ArrowRight, false)}, none, true}},
       {down(0xFF53), up(0xFF53)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionViewState fresh;
    probe.take();
    for (const KeyFrame& f : c.frames) {
      KeyboardFrame kf;
      kf.events = &f.events;
      kf.modifiers = f.end;
      kf.focused = true;
      kf.other_widget_typing = f.typing;
      kf.shortcut_keys = {Key::C, Key::D, Key::F, Key::P, Key::Q, Key::U, Key::V, Key::Z};
      keyboard_step(probe.handle(), fresh, kf);
    }
    const std::vector<std::string> wire = probe.take();
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(unbalanced(wire), "");
  }
}

TEST_F(KeyboardFixture, TheClientsShortcutsAreNoFilePasteAndTheSessionsEndReleasesEverything) {
  KeyboardFrame f;
  const std::vector<input::InputEvent> v_shortcut{key(Key::V, true, mods(true, true, true))};
  f.events = &v_shortcut;
  f.modifiers = mods(true, true, true);
  f.focused = true;
  f.file_paste_possible = true;
  f.shortcut_keys = {Key::V};
  EXPECT_FALSE(keyboard_step(probe.handle(), view, f).paste_requested);
  run({}, {});  // its modifiers let go
  probe.take();

  // Ctrl+K and Shift+Up held as the session ends here: all of it goes up, the keys first.
  run({key(Key::K, true, mods(true)), key(Key::ArrowUp, true, mods(true, true))}, mods(true, true));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{down(0xFFE3), down(0x6B), down(0xFFE1), down(0xFF52)}));
  release_held_keys(probe.handle(), view);
  EXPECT_EQ(probe.take(), (std::vector<std::string>{up(0xFF52), up(0xFFE1), up(0x6B), up(0xFFE3)}));
  release_held_keys(probe.handle(), view);
  EXPECT_TRUE(probe.take().empty());
}

// ---------------------------------------------------------------------------------
// One frame of input.

struct FrameFixture : ::testing::Test {
  RfbProbe probe;
  SessionViewState view;
  ViewGeometry geometry{ScreenMode::ThisScreen, {1000, 1000}, {1920, 1080}, nullptr};
  ViewInteraction over(Vec2 pos, std::uint8_t buttons = 0) {
    ViewInteraction ia;
    ia.rect = {{0, 0}, {1000, 562.5f}};
    ia.image = ia.rect;
    ia.hovered = true;
    ia.hover_pos = pos;
    ia.buttons = buttons;
    return ia;
  }
  ViewFrameResult frame(const ViewInteraction& ia, std::vector<input::InputEvent> events = {}, Modifiers held = {}) {
    input::RawInput in;
    in.events = std::move(events);
    in.modifiers = held;
    return view_input(probe.handle(), view, geometry, ia, in);
  }
};

// The zoom's shortcut takes nothing from the workspace: a click with Ctrl still held
// after it is a Ctrl+click there.
TEST_F(FrameFixture, CtrlClickAfterCtrlZeroKeepsCtrl) {
  const Modifiers ctrl = mods(true);
  view.zoom = 2.0f;
  frame(over({500, 281.25f}), {key(Key::Num0, true, ctrl), key(Key::Num0, false, ctrl)}, ctrl);
  EXPECT_FLOAT_EQ(view.zoom, 1.0f);
  frame(over({500, 281.25f}, 1), {}, ctrl);
  frame(over({500, 281.25f}), {}, ctrl);
  frame(over({500, 281.25f}), {}, {});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(960, 540, 0), RfbProbe::key(0xFFE3, true),
                                                    RfbProbe::ptr(960, 540, 1), RfbProbe::ptr(960, 540, 0),
                                                    RfbProbe::ptr(960, 540, 0), RfbProbe::key(0xFFE3, false)}));
}

TEST_F(FrameFixture, HoverTakesFocusAndSetsUpTheInputMethodOnce) {
  auto first = frame(over({500, 281.25f}));
  EXPECT_TRUE(first.focused);
  ASSERT_EQ(first.commands.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<input::vc::ImeAllowed>(first.commands[0]));
  EXPECT_TRUE(std::get<input::vc::ImeAllowed>(first.commands[0]).on);
  EXPECT_TRUE(std::holds_alternative<input::vc::ImePurposeCmd>(first.commands[1]));
  EXPECT_TRUE(std::holds_alternative<input::vc::ImeRect>(first.commands[2]));
  // Focus stays while the pointer is elsewhere; only the area is sent again.
  ViewInteraction away;
  auto second = frame(away);
  EXPECT_TRUE(second.focused);
  EXPECT_EQ(second.commands.size(), 1u);
  // A text field of the client takes the keyboard: the input method is switched off.
  away.other_widget_typing = true;
  auto third = frame(away);
  EXPECT_FALSE(third.focused);
  ASSERT_EQ(third.commands.size(), 1u);
  EXPECT_FALSE(std::get<input::vc::ImeAllowed>(third.commands[0]).on);
}

TEST_F(FrameFixture, PointerButtonsAndWheel) {
  frame(over({500, 281.25f}, 1 | 4));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(960, 540, 5)}));
  frame(over({500, 281.25f}));
  frame(over({1000, 562.5f}));
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(960, 540, 0), RfbProbe::ptr(1920, 1080, 0)}));

  // +40 points: two clicks up, each a press and a release of button 4 (mask 8).
  input::ev::Wheel wheel;
  wheel.unit = input::WheelUnit::Point;
  wheel.delta = {0, 40};
  frame(over({0, 0}, 1), {wheel});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(0, 0, 1), RfbProbe::ptr(0, 0, 9),
                                                    RfbProbe::ptr(0, 0, 1), RfbProbe::ptr(0, 0, 9),
                                                    RfbProbe::ptr(0, 0, 1)}));
  EXPECT_FLOAT_EQ(view.wheel_remainder, 12.0f);
  // One notch down in lines is one click down (mask 16).
  view.wheel_remainder = 0.0f;
  wheel.unit = input::WheelUnit::Line;
  wheel.delta = {0, -1};
  frame(over({0, 0}), {wheel});
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(0, 0, 0), RfbProbe::ptr(0, 0, 16),
                                                    RfbProbe::ptr(0, 0, 0)}));
  // Ctrl+wheel zooms instead of scrolling.
  wheel.modifiers = mods(true);
  wheel.delta = {0, 1};
  auto zoomed = frame(over({0, 0}), {wheel});
  EXPECT_TRUE(zoomed.repaint);
  EXPECT_GT(view.zoom, 1.0f);
  for (const auto& c : probe.take()) EXPECT_NE(c, RfbProbe::ptr(0, 0, 8));

  // Not hovered and no drag: nothing at all.
  ViewInteraction away;
  frame(away, {wheel});
  auto rest = probe.take();
  for (const auto& c : rest) EXPECT_NE(c.rfind("ptr", 0), 0u) << c;
}

TEST_F(FrameFixture, AllScreensPointerFollowsTheMonitorUnderIt) {
  const MonitorLayout layout = two_monitors();
  geometry = {ScreenMode::AllScreens, {3200, 1080}, {3200, 1080}, &layout};
  ViewInteraction ia = over({2000, 1050});
  ia.rect = {{0, 0}, {3200, 1080}};
  frame(ia);
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(2000, 1023, 0)}));
  ia.hover_pos = Vec2{4000, 0};  // outside every monitor: nothing
  frame(ia);
  EXPECT_TRUE(probe.take().empty());
  // Without a layout the stretched desktop maps proportionally.
  geometry.layout = nullptr;
  geometry.fb = {1920, 1080};
  ia.hover_pos = Vec2{1600, 540};
  frame(ia);
  EXPECT_EQ(probe.take(), (std::vector<std::string>{RfbProbe::ptr(960, 540, 0)}));
}

TEST_F(FrameFixture, DroppedCommandsAreCountedAndTheViewCarriesOn) {
  for (int i = 0; i < 300; ++i) frame(over({1, 1}, static_cast<std::uint8_t>(i % 2)));
  EXPECT_EQ(probe.stats().dropped_inputs.load(), 300u - rfb::kInputQueueCapacity);
  EXPECT_EQ(view.last_buttons, 1);
}

}  // namespace
}  // namespace qm::native
