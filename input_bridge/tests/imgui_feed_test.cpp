// The input list fed to a real ImGui context: clicks and keys that fall within one
// frame still reach the widgets, and paste and copy go through ImGui's own shortcuts.

#include <gtest/gtest.h>
#include <imgui.h>

#include "client/core/base/stand_ins.hpp"
#include "input_bridge/imgui_feed.hpp"

namespace qm::input {
namespace {

class ImGuiHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().IniFilename = nullptr;
    unsigned char* pixels;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    feeder_ = std::make_unique<ImGuiFeeder>(ctx_);
    frame({});  // the window exists before the first input
  }
  void TearDown() override {
    feeder_.reset();
    ImGui::DestroyContext(ctx_);
  }

  // One frame: a window with a text field and a button at known places.
  void frame(std::vector<InputEvent> events) {
    RawInput in;
    in.time = time_ += 0.016;
    in.screen_rect = Rect{{0, 0}, {400, 300}};
    in.events = std::move(events);
    feeder_->feed(in, 1.0f);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(10, 10));
    ImGui::PushItemWidth(200);
    ImGui::InputText("##field", buffer_, sizeof buffer_);
    ImGui::SetCursorPos(ImVec2(10, 100));
    if (ImGui::Button("go", ImVec2(100, 40))) ++clicks_;
    ImGui::End();
    ImGui::Render();
    output_ = feeder_->take_platform_output();
  }

  void settle() {
    for (int i = 0; i < 8 && feeder_->has_deferred(); ++i) frame({});
    frame({});
  }

  static InputEvent click_at(float x, float y, bool down) {
    return ev::PointerButtonEv{{x, y}, PointerButton::Primary, down, {}};
  }

  ImGuiContext* ctx_ = nullptr;
  std::unique_ptr<ImGuiFeeder> feeder_;
  char buffer_[64] = "";
  int clicks_ = 0;
  double time_ = 0.0;
  PlatformOutput output_;
};

TEST_F(ImGuiHarness, AClickWithinOneFrameStillClicks) {
  frame({ev::PointerMoved{{50, 120}}, click_at(50, 120, true), click_at(50, 120, false)});
  EXPECT_TRUE(feeder_->has_deferred()) << "the release waits for the next frame";
  settle();
  EXPECT_EQ(clicks_, 1);
  EXPECT_FALSE(feeder_->has_deferred());
}

TEST_F(ImGuiHarness, TypedTextPasteAndCopyReachTheField) {
  frame({ev::PointerMoved{{20, 15}}, click_at(20, 15, true), click_at(20, 15, false)});
  settle();
  frame({ev::Text{"ab"}, ev::KeyEv{Key::Backspace, Key::Backspace, true, false, {}},
         ev::KeyEv{Key::Backspace, Key::Backspace, false, false, {}}, ev::Text{"c"}});
  settle();
  EXPECT_STREQ(buffer_, "ac");
  EXPECT_TRUE(output_.ime.has_value()) << "a focused text field wants the IME";

  frame({ev::Paste{"xyz"}, ev::Text{"!"}});
  settle();
  EXPECT_STREQ(buffer_, "acxyz!") << "the text after the paste is typed, not taken for a shortcut";

  Modifiers ctrl;
  ctrl.ctrl = ctrl.command = true;
  frame({ev::KeyEv{Key::A, Key::A, true, false, ctrl}, ev::KeyEv{Key::A, Key::A, false, false, ctrl}});
  settle();
  frame({ev::Copy{}});
  std::string copied = output_.copied_text;
  settle();
  EXPECT_EQ(copied, "acxyz!");
}

// The toolkit holds 16-bit characters: an emoji typed or pasted goes in as its stand-in, in
// the order typed, and the field's copy gives the emoji back, beside a private-use
// character really written.
TEST_F(ImGuiHarness, CharactersPastU_FFFFGoInAsStandInsAndAreCopiedWhole) {
  frame({ev::PointerMoved{{20, 15}}, click_at(20, 15, true), click_at(20, 15, false)});
  settle();
  frame({ev::Text{"a"}, ev::Text{"\U0001F600"}, ev::Text{"b"}});
  settle();
  frame({ev::Paste{"\U0001F60E\uE000"}});
  settle();
  const std::string whole = "a\U0001F600b\U0001F60E\uE000";
  EXPECT_EQ(std::string(buffer_), stand_ins::to_toolkit(whole));
  EXPECT_EQ(std::string(buffer_).find("\uFFFD"), std::string::npos);

  Modifiers ctrl;
  ctrl.ctrl = ctrl.command = true;
  frame({ev::KeyEv{Key::A, Key::A, true, false, ctrl}, ev::KeyEv{Key::A, Key::A, false, false, ctrl}});
  settle();
  frame({ev::Copy{}});
  const std::string copied = output_.copied_text;
  settle();
  EXPECT_EQ(copied, whole);
}

TEST_F(ImGuiHarness, PointerShapeFollowsTheTextField) {
  frame({ev::PointerMoved{{20, 15}}});
  frame({});
  EXPECT_EQ(output_.cursor_icon, CursorIcon::Text);
  frame({ev::PointerMoved{{300, 250}}});
  frame({});
  EXPECT_EQ(output_.cursor_icon, CursorIcon::Default);
}

}  // namespace
}  // namespace qm::input
