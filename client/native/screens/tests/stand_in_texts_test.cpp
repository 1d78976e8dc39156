// Once every stand-in the toolkit's text can use is lent out (by the chat lines a
// workspace sends, or by one paste), what a user types or pastes still reaches the broker
// and the chat channel byte for byte: the sign-in form and the chat window in frames fed
// as the shell feeds them, against the stand-in's broker on loopback.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/broker/broker_client.hpp"
#include "client/core/chat/chat.hpp"
#include "client/core/json/json_writer.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/chat/chat_window.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/testing/fed_frame.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::native {
namespace {

using input::InputEvent;
using input::Key;
namespace ev = input::ev;

// `n` characters past U+FFFF from `first` on, each once.
std::string run_of(char32_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, first + static_cast<char32_t>(i));
  return out;
}

const std::string kPassword = "pass" + run_of(0x1F600, 8);  // eight emoji none of the fillers holds
const std::string kOtherPassword = "pass" + run_of(0x1F600, 7) + "\U0001F60F";

struct Client {
  test::HeadlessImGui gui{ImVec2(1280, 800)};
  input::ImGuiFeeder feeder{ImGui::GetCurrentContext()};
  Login login;
  std::optional<UiState> next_state;
  std::shared_ptr<SharedChatState> chat = std::make_shared<SharedChatState>();
  std::pair<rt::Sender<MuxPayload>, rt::Receiver<MuxPayload>> chat_queue = rt::make_channel<MuxPayload>(4);
  std::optional<ChatLink> chat_link;
  double time = 0.0;
  std::string copied;  // the last text a field copied to the clipboard

  Client() {
    chat->state = new_session_chat_state();
    chat_link = ChatLink{PayloadSender(chat_queue.first), chat};
  }

  // One frame of the sign-in form beside the chat window, with `events`.
  void frame(std::vector<InputEvent> events = {}) {
    stand_ins::frame_begins();
    test::begin_fed_frame(feeder, time, 1280, 800, std::move(events));
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(520, 700));
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
    login_screen(login, nullptr, next_state);
    ImGui::End();
    bool open = true;
    show_chat_window(open, true, chat_link);
    ImGui::Render();
    input::PlatformOutput out = feeder.take_platform_output();
    if (!out.copied_text.empty()) copied = std::move(out.copied_text);
  }
  // `events`, then frames until the feeder has handed ImGui everything.
  void run(std::vector<InputEvent> events) {
    frame(std::move(events));
    for (int i = 0; i < 200 && feeder.has_deferred(); ++i) frame();
    frame();
  }
  // The centre of the item `id` of the window whose name holds `window`, found by moving
  // the pointer down the window's middle until ImGui says it hovers the item.
  input::Vec2 centre(std::string_view window, const char* id) {
    frame();
    ImGuiWindow* w = nullptr;
    for (ImGuiWindow* each : ImGui::GetCurrentContext()->Windows) {
      const std::string_view name(each->Name);
      const std::size_t at = name.find(window);
      if (at != std::string_view::npos && name.find('/', at) == std::string_view::npos) w = each;  // not a child of it
    }
    if (w == nullptr) {
      ADD_FAILURE() << "no window " << window;
      return {};
    }
    const ImGuiID wanted = w->GetID(id);
    const ImVec2 from = w->Pos, size = w->Size;  // the window may move once the pointer does
    for (const float x : {from.x + size.x / 2.0f, from.x + 24.0f}) {  // down the middle, then the left
      float top = -1.0f, bottom = -1.0f;
      for (float y = from.y; y < from.y + size.y; y += 2.0f) {
        frame({ev::PointerMoved{{x, y}}});
        const bool over = ImGui::GetCurrentContext()->HoveredId == wanted;
        if (over && top < 0.0f) top = y;
        if (over) bottom = y;
      }
      if (top >= 0.0f) return {x, (top + bottom) / 2.0f};
    }
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  void received(const std::string& text) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object().key("from").string("Desk").key("to").string("me").key("text").string(text).end_object();
    std::lock_guard<std::mutex> lock(chat->mutex);
    append_chat_entry(chat->state, chat_entry_from_payload(std::span(
                                       reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
  }
  // The text of the chat message sent since the last call, or none.
  std::optional<std::string> sent_chat() {
    auto r = chat_queue.second.try_recv();
    if (!r) return std::nullopt;
    return chat_entry_from_payload(std::span<const std::uint8_t>(r->data(), r->size())).text;
  }
};

void add_click(std::vector<InputEvent>& events, input::Vec2 at) {
  events.push_back(ev::PointerMoved{at});
  events.push_back(ev::PointerButtonEv{at, input::PointerButton::Primary, true, {}});
  events.push_back(ev::PointerButtonEv{at, input::PointerButton::Primary, false, {}});
}

// Letters as their keys and text, anything else as text alone, as a character no key
// of the layout gives arrives (an emoji picker, xdotool).
void add_typing(std::vector<InputEvent>& events, const std::string& text) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t size = utf8::decode(rest).size;
    const std::string c(rest.substr(0, size));
    rest.remove_prefix(size);
    if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z') {
      const Key k = input::letter_key(static_cast<char>(c[0] - 'a' + 'A'));
      events.push_back(ev::KeyEv{k, k, true, false, {}});
      events.push_back(ev::Text{c});
      events.push_back(ev::KeyEv{k, k, false, false, {}});
    } else {
      events.push_back(ev::Text{c});
    }
  }
}

// A key pressed and let go, with Ctrl and Shift held where asked.
void add_key(std::vector<InputEvent>& events, Key k, bool ctrl = false, bool shift = false) {
  input::Modifiers held;
  held.ctrl = ctrl;
  held.shift = shift;
  events.push_back(ev::KeyEv{k, k, true, false, held});
  events.push_back(ev::KeyEv{k, k, false, false, held});
}

void add_select_all(std::vector<InputEvent>& events) { add_key(events, Key::A, true); }

// What the broker answers `username` and `password`, as the connect task reads it.
std::string sign_in(const std::string& url, const std::string& username, const std::string& password) {
  return simtest::run_coro<std::string>([&]() -> boost::asio::awaitable<std::string> {
    auto client = broker::new_broker_client(url).value();
    auto r = co_await broker::login_with_password(client, username, password);
    if (r) co_return "signed in";
    co_return r.error().kind == broker::BrokerErrorKind::InvalidCredentials ? "Username or password is incorrect"
                                                                            : "other error";
  });
}

// The form signs in with the password typed, then pasted; one emoji off is refused.
void signs_in_with_emoji_password(Client& c) {
  sim::SimConfig config;
  config.users = {sim::SimUser{"demo", kPassword}};
  const auto sim = simtest::start_sim(config);
  c.login.server = sim->http_url();
  c.login.username = "demo";
  const input::Vec2 password = c.centre("##central", "##password");
  const input::Vec2 connect = c.centre("##central", "##connect");
  struct Way {
    const char* what;
    std::string password;
    bool pasted;
    const char* answer;
  };
  const std::uint64_t lent_before = stand_ins::lent_again();
  for (const Way& way : {Way{"typed", kPassword, false, "signed in"}, Way{"pasted", kPassword, true, "signed in"},
                         Way{"one emoji off, typed", kOtherPassword, false, "Username or password is incorrect"}}) {
    SCOPED_TRACE(way.what);
    c.login.password.clear();
    c.next_state.reset();
    std::vector<InputEvent> events;
    add_click(events, password);
    c.run(std::move(events));
    events.clear();
    if (way.pasted) {
      events.push_back(ev::Paste{way.password});
    } else {
      add_typing(events, way.password);
    }
    c.run(std::move(events));
    EXPECT_EQ(c.login.password, way.password);
    events.clear();
    add_click(events, connect);
    c.run(std::move(events));
    ASSERT_TRUE(c.next_state.has_value()) << "Connect did nothing: " << c.login.error.value_or("");
    const auto* request = std::get_if<ConnectRequest>(&*c.next_state);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->password, way.password);
    const std::string answer = sign_in(request->server, request->username, request->password);
    EXPECT_EQ(answer, way.answer);
    std::printf("%s: the broker got password \"%s\" (%zu bytes): %s\n", way.what, request->password.c_str(),
                request->password.size(), answer.c_str());
  }
  EXPECT_GT(stand_ins::lent_again(), lent_before) << "the emoji took stand-ins other text had";
}

TEST(StandInTexts, ChatLinesFillTheStandInsAndAnEmojiPasswordStillSignsIn) {
  Client c;
  c.frame();
  // Two lines from the workspace of 3,500 characters past U+FFFF each, none twice.
  c.received(run_of(0x20000, 3500));
  c.received(run_of(0x21000, 3500));
  c.frame();
  c.frame();
  ASSERT_EQ(stand_ins::given(), stand_ins::kRoom) << "the chat lines took every stand-in";
  signs_in_with_emoji_password(c);
}

TEST(StandInTexts, APasteFillsTheStandInsAndLandsWholeAndChatAndSignInStillTakeEmoji) {
  Client c;
  const input::Vec2 box = c.centre("##chat-conversation", "##chat-typed");
  const input::Vec2 send = c.centre("##chat-conversation", "##chat-send");
  // More characters past U+FFFF than there are stand-ins, pasted into the message box,
  // and a letter typed after them.
  const std::string flood = run_of(0x20000, 7000);
  std::vector<InputEvent> events;
  add_click(events, box);
  c.run(std::move(events));
  c.run({ev::Paste{flood}});
  EXPECT_EQ(stand_ins::given(), stand_ins::kRoom);
  ASSERT_TRUE(c.chat->state.typed_text == flood) << "the paste landed byte for byte";
  c.run({ev::Text{"x"}});
  ASSERT_TRUE(c.chat->state.typed_text == flood + "x") << "the box kept its text through an edit";
  // The whole replaced by another paste, sent.
  const std::string message = "hi " + run_of(0x30000, 3990);
  events.clear();
  add_select_all(events);
  c.run(std::move(events));
  c.run({ev::Paste{message}});
  ASSERT_TRUE(c.chat->state.typed_text == message);
  events.clear();
  add_click(events, send);
  c.run(std::move(events));
  const std::optional<std::string> sent = c.sent_chat();
  ASSERT_TRUE(sent.has_value()) << c.chat->state.status.value_or("");
  EXPECT_TRUE(*sent == message) << "the chat channel got the paste byte for byte";
  std::printf("chat channel got %zu characters (%zu bytes), the paste's own: %s\n", utf8::count(*sent), sent->size(),
              *sent == message ? "yes" : "no");
  signs_in_with_emoji_password(c);
}

// What the field with the keyboard holds, read through the stand-ins as they stand now:
// the characters it shows.
std::string shown_in_active_field() {
  const ImGuiInputTextState& st = ImGui::GetCurrentContext()->InputTextState;
  std::string utf8(static_cast<std::size_t>(st.CurLenW) * 4 + 1, '\0');
  const int n = ImTextStrToUtf8(utf8.data(), static_cast<int>(utf8.size()), st.TextW.Data, st.TextW.Data + st.CurLenW);
  utf8.resize(static_cast<std::size_t>(n));
  return stand_ins::from_toolkit(utf8);
}

// The chat box: "a🌀b", Left, Backspace; the workspace's lines lend the deleted character's
// stand-in to another; Ctrl+Z brings back the character itself, shown, copied and sent.
// Redo (Ctrl+Y, Ctrl+Shift+Z) and undo again alike.
TEST(StandInTexts, UndoBringsBackTheDeletedCharacterAfterItsStandInWasLentAgain) {
  Client c;
  const input::Vec2 box = c.centre("##chat-conversation", "##chat-typed");
  const input::Vec2 send = c.centre("##chat-conversation", "##chat-send");
  const std::string typed = "a\U0001F300b";
  std::vector<InputEvent> events;
  add_click(events, box);
  c.run(std::move(events));
  events.clear();
  add_typing(events, typed);
  add_key(events, Key::ArrowLeft);
  add_key(events, Key::Backspace);
  c.run(std::move(events));
  ASSERT_EQ(c.chat->state.typed_text, "ab");
  const char32_t lent = stand_ins::stand_in_for(U'\U0001F300');
  // Four lines of 3,500 new characters past U+FFFF each.
  for (const char32_t first : {0x20000, 0x21000, 0x22000, 0x23000}) {
    c.received(run_of(first, 3500));
    c.frame();
    c.frame();
  }
  ASSERT_NE(stand_ins::stands_for(lent), U'\U0001F300') << "the deleted character's stand-in was lent again";
  struct Step {
    const char* keys;
    Key key;
    bool shift;
    std::string expected;
  };
  for (const Step& step : {Step{"Ctrl+Z", Key::Z, false, typed}, Step{"Ctrl+Y", Key::Y, false, "ab"},
                           Step{"Ctrl+Z", Key::Z, false, typed}, Step{"Ctrl+Shift+Z", Key::Z, true, "ab"},
                           Step{"Ctrl+Z", Key::Z, false, typed}}) {
    SCOPED_TRACE(step.keys);
    events.clear();
    add_key(events, step.key, true, step.shift);
    c.run(std::move(events));
    EXPECT_EQ(c.chat->state.typed_text, step.expected);
    EXPECT_EQ(shown_in_active_field(), step.expected);
  }
  events.clear();
  add_select_all(events);
  events.push_back(ev::Copy{});
  c.run(std::move(events));
  EXPECT_EQ(c.copied, typed);
  events.clear();
  add_click(events, send);
  c.run(std::move(events));
  const std::optional<std::string> sent = c.sent_chat();
  ASSERT_TRUE(sent.has_value()) << c.chat->state.status.value_or("");
  EXPECT_EQ(*sent, typed);
  std::printf("after undo the chat channel got %s, the clipboard %s\n", simtest::code_points(*sent).c_str(),
              simtest::code_points(c.copied).c_str());
}

// Username holds 7,000 distinct characters past U+FFFF, more than there are stand-ins:
// undo, redo, cut and paste give back its own characters, never U+FFFD; the password
// beside it, typed with emoji, undoes whole too and copies nothing. The broker's login
// body holds both as the user had them.
TEST(StandInTexts, AFieldOfMoreDistinctCharactersThanStandInsUndoesCutsAndPastesItsOwn) {
  const std::string flood = run_of(0x20000, 7000);
  const std::string password = "pw\U0001FA70\U0001FA71";
  sim::SimConfig config;
  config.users = {sim::SimUser{flood, password}};
  const auto sim = simtest::start_sim(config);
  Client c;
  c.login.server = sim->http_url();
  const input::Vec2 username_at = c.centre("##central", "##username");
  const input::Vec2 password_at = c.centre("##central", "##password");
  const input::Vec2 connect = c.centre("##central", "##connect");
  auto click = [&](input::Vec2 at) {
    std::vector<InputEvent> events;
    add_click(events, at);
    c.run(std::move(events));
  };
  auto keys = [&](std::initializer_list<Key> ks, bool ctrl = false) {
    std::vector<InputEvent> events;
    for (const Key k : ks) add_key(events, k, ctrl);
    c.run(std::move(events));
  };
  click(username_at);
  c.run({ev::Paste{flood}});
  ASSERT_TRUE(c.login.username == flood) << simtest::told(c.login.username, flood);

  struct Case {
    const char* keys;
    std::initializer_list<Key> edit;
    std::string edited;
  };
  const std::string_view all(flood);
  for (const Case& e : {Case{"End Backspace", {Key::End, Key::Backspace}, std::string(all.substr(0, all.size() - 4))},
                        Case{"Home Delete", {Key::Home, Key::Delete}, std::string(all.substr(4))}}) {
    SCOPED_TRACE(e.keys);
    click(password_at);
    click(username_at);
    keys(e.edit);
    EXPECT_TRUE(c.login.username == e.edited) << simtest::told(c.login.username, e.edited);
    keys({Key::Z}, true);
    EXPECT_TRUE(c.login.username == flood) << "Ctrl+Z: " << simtest::told(c.login.username, flood);
    std::printf("%s Ctrl+Z: Username holds %s\n", e.keys, simtest::told(c.login.username, flood).c_str());
    keys({Key::Y}, true);
    EXPECT_TRUE(c.login.username == e.edited) << "Ctrl+Y: " << simtest::told(c.login.username, e.edited);
    keys({Key::Z}, true);
    EXPECT_TRUE(c.login.username == flood) << "Ctrl+Z again: " << simtest::told(c.login.username, flood);
  }

  click(password_at);
  click(username_at);
  keys({Key::A}, true);
  c.run({ev::Cut{}});
  EXPECT_EQ(c.login.username, "");
  EXPECT_TRUE(c.copied == flood) << "the clipboard got " << simtest::told(c.copied, flood);
  std::printf("Ctrl+A Ctrl+X: the clipboard got %s\n", simtest::told(c.copied, flood).c_str());
  c.run({ev::Paste{c.copied}});
  EXPECT_TRUE(c.login.username == flood) << "Ctrl+V: " << simtest::told(c.login.username, flood);

  // The password, with the table full: its last emoji deleted and brought back.
  click(password_at);
  std::vector<InputEvent> events;
  add_typing(events, password);
  add_key(events, Key::Backspace);
  c.run(std::move(events));
  EXPECT_EQ(c.login.password, "pw\U0001FA70");
  keys({Key::Z}, true);
  EXPECT_EQ(c.login.password, password);
  c.copied.clear();
  keys({Key::A}, true);
  c.run({ev::Copy{}});
  EXPECT_EQ(c.copied, "") << "a password is never copied";

  click(connect);
  ASSERT_TRUE(c.next_state.has_value()) << "Connect did nothing: " << c.login.error.value_or("");
  const auto* request = std::get_if<ConnectRequest>(&*c.next_state);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(sign_in(request->server, request->username, request->password), "signed in");
  const std::optional<std::string> body = simtest::body_of(*sim, "/v1/auth/login");
  ASSERT_TRUE(body.has_value()) << "no login body";
  const std::optional<std::string> sent_user = simtest::json_field(*body, "username");
  const std::optional<std::string> sent_password = simtest::json_field(*body, "password");
  ASSERT_TRUE(sent_user.has_value() && sent_password.has_value()) << *body;
  EXPECT_TRUE(*sent_user == flood) << simtest::told(*sent_user, flood);
  EXPECT_EQ(*sent_password, password);
  std::printf("the broker's login body: username %s; password %s\n", simtest::told(*sent_user, flood).c_str(),
              simtest::code_points(*sent_password).c_str());
}

}  // namespace
}  // namespace qm::native
