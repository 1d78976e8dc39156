// Which pixels a new frame changes, from real ImGui frames laid out headless: a hover
// colour, a changed number, a window that comes or goes, the desktop's changed texels
// through a scaled image; where the desktop shows 1:1 with nothing over it; and what a back
// buffer of a given age still lacks.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>

#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/gl_painter.hpp"
#include "client/native/testing/headless_imgui.hpp"

namespace qm::native {
namespace {

const ImVec2 kDisplay(800, 600);
const PixelRect kWindow{0, 0, 800, 600};

void* texture(std::uintptr_t name) { return reinterpret_cast<void*>(name); }

// Runs frames of `draw` with the pointer at `mouse` until the layout settles, and keeps
// the last one's draw lists.
DrawnFrame frame_of(const std::function<void()>& draw, ImVec2 mouse = ImVec2(-1, -1)) {
  ImGui::GetIO().MousePos = mouse;
  for (int i = 0; i < 3; ++i) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  return DrawnFrame::capture(*ImGui::GetDrawData());
}

bool inside(const PixelRect& r, const PixelRect& outer) {
  return r.x0 >= outer.x0 && r.y0 >= outer.y0 && r.x1 <= outer.x1 && r.y1 <= outer.y1;
}

PixelRect grown(ImVec2 a, ImVec2 b, int by) {
  return {static_cast<int>(a.x) - by, static_cast<int>(a.y) - by, static_cast<int>(b.x) + by, static_cast<int>(b.y) + by};
}

struct Panel {
  ImVec2 button_min, button_max;  // of "Second", as laid out
  ImVec2 label_min, label_max;    // of the counter line
};

void panel(Panel& out, int counter) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(kDisplay);
  ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::Button("First");
  ImGui::Button("Second");
  out.button_min = ImGui::GetItemRectMin();
  out.button_max = ImGui::GetItemRectMax();
  ImGui::SetCursorPos(ImVec2(400, 500));
  ImGui::Text("count %d", counter);
  out.label_min = ImGui::GetItemRectMin();
  out.label_max = ImGui::GetItemRectMax();
  ImGui::End();
}

TEST(FrameDamage, AHoverColourOrANewNumberDamagesItsOwnFewPixels) {
  test::HeadlessImGui gui(kDisplay);
  Panel p;
  const DrawnFrame still = frame_of([&] { panel(p, 12); });
  EXPECT_TRUE(frame_damage(still, frame_of([&] { panel(p, 12); }), {}).empty()) << "the same picture again";

  // The pointer over "Second": its fill changes colour, nothing else.
  const ImVec2 over((p.button_min.x + p.button_max.x) / 2, (p.button_min.y + p.button_max.y) / 2);
  const Damage hover = frame_damage(still, frame_of([&] { panel(p, 12); }, over), {});
  ASSERT_FALSE(hover.empty());
  EXPECT_TRUE(inside(hover.bounds(), grown(p.button_min, p.button_max, 2)))
      << hover.bounds().x0 << "," << hover.bounds().y0 << " " << hover.bounds().x1 << "," << hover.bounds().y1;

  // A digit of the counter changes: only the line's pixels.
  const Damage count = frame_damage(still, frame_of([&] { panel(p, 13); }), {});
  ASSERT_FALSE(count.empty());
  EXPECT_TRUE(inside(count.bounds(), grown(p.label_min, p.label_max, 2)));
  EXPECT_LT(count.area(), kWindow.area() / 100);
}

TEST(FrameDamage, WindowsThatComeGoOrChangeOrder) {
  test::HeadlessImGui gui(kDisplay);
  Panel p;
  auto with_chat = [&](bool chat_first) {
    return [&, chat_first] {
      panel(p, 1);
      auto chat = [] {
        ImGui::SetNextWindowPos(ImVec2(500, 100));
        ImGui::SetNextWindowSize(ImVec2(200, 150));
        ImGui::Begin("chat");
        ImGui::TextUnformatted("hello");
        ImGui::End();
      };
      auto notes = [] {
        ImGui::SetNextWindowPos(ImVec2(50, 300));
        ImGui::SetNextWindowSize(ImVec2(150, 100));
        ImGui::Begin("notes");
        ImGui::End();
      };
      if (chat_first) {
        chat(), notes();
      } else {
        notes(), chat();
      }
    };
  };
  const DrawnFrame alone = frame_of([&] { panel(p, 1); });
  const DrawnFrame both = frame_of(with_chat(true));
  const Damage came = frame_damage(alone, both, {});
  const PixelRect chat_box{500, 100, 700, 250}, notes_box{50, 300, 200, 400};
  ASSERT_FALSE(came.empty());
  for (const PixelRect& r : came.rects()) {
    EXPECT_TRUE(inside(r, grown({500, 100}, {700, 250}, 4)) || inside(r, grown({50, 300}, {200, 400}, 4)))
        << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
  }
  EXPECT_EQ(intersection(came.bounds(), chat_box), chat_box);
  EXPECT_EQ(intersection(came.bounds(), notes_box), notes_box);
  // Gone again: the same pixels.
  EXPECT_EQ(frame_damage(both, alone, {}).bounds(), came.bounds());

  // Brought to the front: what overlaps may change anywhere.
  ImGui::SetWindowFocus("chat");
  const DrawnFrame reordered = frame_of(with_chat(true));
  const Damage order = frame_damage(both, reordered, {});
  EXPECT_EQ(order.bounds(), kWindow);

  // Another window size: all of it.
  ImGui::GetIO().DisplaySize = ImVec2(640, 480);
  EXPECT_EQ(frame_damage(both, frame_of([&] { panel(p, 1); }), {}).bounds(), (PixelRect{0, 0, 640, 480}));
}

TEST(FrameDamage, TextureWritesDamageWhereTheTextureShows) {
  test::HeadlessImGui gui(kDisplay);
  // A 400 x 300 desktop drawn twice its size at (100, 50), and the logo elsewhere.
  auto draw = [] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(kDisplay);
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::GetWindowDrawList()->AddImage(texture(7), ImVec2(100, 50), ImVec2(900, 650));
    ImGui::GetWindowDrawList()->AddImage(texture(9), ImVec2(10, 10), ImVec2(42, 42));
    ImGui::End();
  };
  const DrawnFrame f = frame_of(draw);

  TextureChanges desktop;
  desktop.texture = texture(7);
  desktop.width = 400;
  desktop.height = 300;
  desktop.texels = {{10, 20, 5, 5}, {300, 200, 100, 100}};
  const Damage d = frame_damage(f, f, desktop);
  ASSERT_EQ(d.rects().size(), 2u);
  // Texels 10..15 x 20..25 land on pixels 120..130 x 90..100 (a pixel to spare around).
  EXPECT_TRUE(inside(PixelRect{120, 90, 130, 100}, d.rects()[0]));
  EXPECT_TRUE(inside(d.rects()[0], PixelRect{119, 89, 131, 101}));
  // The far corner is cut where the panel clips, inside the window's edge.
  EXPECT_EQ(d.rects()[1].x0, 699);
  EXPECT_EQ(d.rects()[1].y0, 449);
  EXPECT_TRUE(inside(d.rects()[1], kWindow));
  EXPECT_GT(d.rects()[1].x1, 790);

  TextureChanges logo;
  logo.whole = {texture(9)};
  EXPECT_TRUE(inside(frame_damage(f, f, logo).bounds(), PixelRect{9, 9, 43, 43}));
  EXPECT_TRUE(frame_damage(f, f, TextureChanges{{texture(12)}, nullptr, 0, 0, {}}).empty()) << "not on screen";
}

TEST(FrameDamage, ScatteredChangesStayAFewRectanglesCoveringThemAll) {
  Damage d;
  const PixelRect parts[] = {{0, 0, 10, 10}, {700, 0, 710, 10}, {0, 500, 10, 510}, {700, 500, 710, 510},
                             {350, 250, 360, 260}, {5, 5, 8, 8}, {702, 2, 704, 4}};
  for (const PixelRect& r : parts) d.add(r);
  EXPECT_LE(d.rects().size(), Damage::kMaxRects);
  for (const PixelRect& r : parts) {
    EXPECT_TRUE(std::any_of(d.rects().begin(), d.rects().end(), [&](const PixelRect& c) { return inside(r, c); }));
  }
  EXPECT_LT(d.area(), kWindow.area() / 2) << "merged into one window-sized rectangle";
}

// Whether a frame's draw lists show the desktop texture 1:1 with nothing over it: the
// only case in which its changes may bypass the painter.
constexpr std::uint32_t kDesktop = 7;

// Draws one ImGui frame of 800 x 600 with `draw` and looks for the 320 x 200 texture.
std::optional<DesktopPlacement> find_in_frame(const std::function<void()>& draw) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  return find_unobstructed_desktop(*ImGui::GetDrawData(), texture(kDesktop), 320, 200);
}

void* tex() { return texture(kDesktop); }

void desktop_window(ImVec2 image_min, ImVec2 image_max, ImVec2 uv1 = ImVec2(1, 1)) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(800, 600));
  ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::GetWindowDrawList()->AddImage(tex(), image_min, image_max, ImVec2(0, 0), uv1);
  ImGui::End();
}

// A 200 x 100 window at `pos`, drawn after the desktop's.
void panel_window(ImVec2 pos, const char* text) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(ImVec2(200, 100));
  ImGui::Begin("panel");
  ImGui::TextUnformatted(text);
  ImGui::End();
}

TEST(FindUnobstructedDesktop, OneToOneAloneOrBesideOtherWindows) {
  auto alone = find_in_frame([] { desktop_window({40, 30}, {360, 230}); });
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->x, 40);
  EXPECT_EQ(alone->y, 30);

  // A window drawn later but beside the desktop does not cover it.
  auto beside = find_in_frame([] {
    desktop_window({40, 30}, {360, 230});
    panel_window(ImVec2(500, 400), "beside");
  });
  EXPECT_TRUE(beside.has_value());
}

TEST(FindUnobstructedDesktop, NoneWhenCoveredScaledCutOrOffPixel) {
  struct Case {
    const char* what;
    std::function<void()> draw;
  };
  const Case cases[] = {
      {"a window over a corner",
       [] {
         desktop_window({40, 30}, {360, 230});
         panel_window(ImVec2(300, 200), "over");
       }},
      {"text drawn over it in the same window",
       [] {
         ImGui::SetNextWindowPos(ImVec2(0, 0));
         ImGui::SetNextWindowSize(ImVec2(800, 600));
         ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
         ImGui::GetWindowDrawList()->AddImage(tex(), {40, 30}, {360, 230});
         ImGui::GetWindowDrawList()->AddText({100, 100}, IM_COL32_WHITE, "Reconnecting");
         ImGui::End();
       }},
      {"scaled", [] { desktop_window({0, 0}, {640, 400}); }},
      {"half a pixel off", [] { desktop_window({40.5f, 30}, {360.5f, 230}); }},
      {"part of the texture", [] { desktop_window({40, 30}, {360, 230}, ImVec2(0.5f, 1)); }},
      {"not drawn", [] {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(find_in_frame(c.draw).has_value()) << c.what;
  }
}

TEST(DamageHistory, ABackBufferOfAgeNLacksTheLastNMinusOneFramesAndWhatBypassedIt) {
  DamageHistory h;
  Damage now;
  now.add({10, 10, 20, 20});
  EXPECT_EQ(h.repaint(0, now, kWindow).bounds(), kWindow) << "contents unknown";
  EXPECT_EQ(h.repaint(2, now, kWindow).bounds(), kWindow) << "older than any swap seen";

  Damage first;
  first.add({100, 100, 110, 110});
  h.swapped(first);
  h.note_outside({300, 300, 310, 310});  // the desktop's direct path wrote the window
  const Damage age1 = h.repaint(1, now, kWindow);
  EXPECT_EQ(age1.bounds(), (PixelRect{10, 10, 310, 310}));
  EXPECT_EQ(age1.area(), 200);
  EXPECT_EQ(h.repaint(2, now, kWindow).bounds(), kWindow) << "shown before the first swap seen";

  h.swapped(now);
  Damage later;
  later.add({50, 50, 60, 60});
  // The outside write went into the swap after it: a buffer one swap old has it now.
  EXPECT_EQ(h.repaint(1, later, kWindow).area(), 100);
  EXPECT_EQ(h.repaint(2, later, kWindow).area(), 300);
  EXPECT_EQ(h.repaint(3, later, kWindow).bounds(), kWindow);
  h.forget();
  EXPECT_EQ(h.repaint(1, later, kWindow).bounds(), kWindow);
}

}  // namespace
}  // namespace qm::native
