// The sign-in form in a frame loop fed as the shell feeds it: what a user types reaches
// the fields whatever the frames do with the keys. Tab moves the keyboard to the next
// field over two frames (the field tabbed out of lets go, then the next one takes the
// keyboard), and a click gives it to a field on the frame of the press; a busy machine
// hands the client the keys typed after them in those same frames.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "client/native/screens/screens.hpp"
#include "client/native/testing/fed_frame.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "input_bridge/imgui_feed.hpp"

namespace qm::native {
namespace {

using input::InputEvent;
using input::Key;
namespace ev = input::ev;

Key key_for(char c) {
  if (c >= 'a' && c <= 'z') return input::letter_key(static_cast<char>(c - 'a' + 'A'));
  if (c >= '0' && c <= '9') return input::digit_key(c - '0');
  switch (c) {
    case '-': return Key::Minus;
    case '.': return Key::Period;
    case '/': return Key::Slash;
    case ':': return Key::Colon;
    default: return Key::Space;
  }
}

// Each character as its key press, text and release, the way a fast typist's keys arrive.
void add_typing(std::vector<InputEvent>& events, const std::string& text) {
  for (char c : text) {
    const Key k = key_for(c);
    events.push_back(ev::KeyEv{k, k, true, false, {}});
    events.push_back(ev::Text{std::string(1, c)});
    events.push_back(ev::KeyEv{k, k, false, false, {}});
  }
}

void add_key(std::vector<InputEvent>& events, Key k) {
  events.push_back(ev::KeyEv{k, k, true, false, {}});
  events.push_back(ev::KeyEv{k, k, false, false, {}});
}

struct SignInRun {
  test::HeadlessImGui gui{ImVec2(520, 700)};
  input::ImGuiFeeder feeder{ImGui::GetCurrentContext()};
  Login login;
  std::optional<UiState> next_state;
  double time = 0.0;

  // One frame of the form with `events`.
  void frame(std::vector<InputEvent> events = {}) {
    test::begin_fed_frame(feeder, time, 520, 700, std::move(events));
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(520, 700));
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
    login_screen(login, nullptr, next_state);
    ImGui::End();
    ImGui::Render();
  }
  // Frames without input until the feeder has handed ImGui everything.
  void drain() {
    for (int i = 0; i < 200 && feeder.has_deferred(); ++i) frame();
    frame();
  }
  // The centre of the field or button `id` ("##username", "##connect"...), found by
  // moving the pointer down the form until ImGui says it hovers the item.
  input::Vec2 field_centre(const char* id) {
    frame();
    const ImGuiID wanted = ImGui::FindWindowByName("##central")->GetID(id);
    float top = -1.0f, bottom = -1.0f;
    for (float y = 0.0f; y < 700.0f; y += 2.0f) {
      frame({ev::PointerMoved{{260.0f, y}}});
      const bool over = ImGui::GetCurrentContext()->HoveredId == wanted;
      if (over && top < 0.0f) top = y;
      if (over) bottom = y;
    }
    EXPECT_GE(top, 0.0f) << "no item " << id;
    return {260.0f, (top + bottom) / 2.0f};
  }
};

// The events of a user who tabs into the server field, types the server, tabs, types the
// username, tabs, types the password and presses Return, then clicks `connect`.
std::vector<InputEvent> form_by_keyboard(input::Vec2 connect) {
  std::vector<InputEvent> events;
  add_key(events, Key::Tab);
  add_typing(events, "http://127.0.0.1:18080");
  add_key(events, Key::Tab);
  add_typing(events, "demo");
  add_key(events, Key::Tab);
  add_typing(events, "demo-password");
  add_key(events, Key::Enter);
  events.push_back(ev::PointerMoved{connect});
  events.push_back(ev::PointerButtonEv{connect, input::PointerButton::Primary, true, {}});
  events.push_back(ev::PointerButtonEv{connect, input::PointerButton::Primary, false, {}});
  return events;
}

TEST(SignInTyping, TabbedFieldsGetEveryCharacterHoweverTheKeysFallIntoFrames) {
  const input::Vec2 connect = SignInRun().field_centre("##connect");
  // How many events reach each frame: one at a time (an idle machine), all at once (a
  // frame that took as long as the whole typing), and bursts in between.
  for (std::size_t burst : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                            std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE("events per frame: " + std::to_string(burst));
    SignInRun run;
    run.frame();
    run.frame();
    const std::vector<InputEvent> events = form_by_keyboard(connect);
    for (std::size_t i = 0; i < events.size(); i += burst) {
      run.frame(std::vector<InputEvent>(events.begin() + static_cast<std::ptrdiff_t>(i),
                                        events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + burst))));
    }
    run.drain();
    // Return leaves the form as it is; Connect sends what was typed.
    ASSERT_TRUE(run.next_state.has_value()) << "Connect did nothing: " << run.login.error.value_or("");
    const auto* request = std::get_if<ConnectRequest>(&*run.next_state);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->server, "http://127.0.0.1:18080");
    EXPECT_EQ(request->username, "demo");
    EXPECT_EQ(request->password, "demo-password");
  }
}

TEST(SignInTyping, ClickedFieldGetsEveryCharacterHoweverTheKeysFallIntoFrames) {
  const input::Vec2 username = SignInRun().field_centre("##username");
  const input::Vec2 password = SignInRun().field_centre("##password");
  for (std::size_t burst : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{100}}) {
    SCOPED_TRACE("events per frame: " + std::to_string(burst));
    SignInRun run;
    run.frame();
    run.frame();
    std::vector<InputEvent> events;
    for (auto [at, text] : {std::pair{username, "demo"}, std::pair{password, "demo-password"}}) {
      events.push_back(ev::PointerMoved{at});
      events.push_back(ev::PointerButtonEv{at, input::PointerButton::Primary, true, {}});
      // A key typed while the button is still down.
      add_typing(events, std::string(1, text[0]));
      events.push_back(ev::PointerButtonEv{at, input::PointerButton::Primary, false, {}});
      add_typing(events, text + 1);
    }
    for (std::size_t i = 0; i < events.size(); i += burst) {
      run.frame(std::vector<InputEvent>(events.begin() + static_cast<std::ptrdiff_t>(i),
                                        events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + burst))));
    }
    run.drain();
    EXPECT_EQ(run.login.username, "demo");
    EXPECT_EQ(run.login.password, "demo-password");
  }
}

}  // namespace
}  // namespace qm::native
