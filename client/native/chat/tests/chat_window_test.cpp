// The chat window in a frame loop fed as the shell feeds it: a message typed and sent
// with Ctrl+Enter goes out however the keys fall into frames (ImGui sees at most one
// change per key in a frame, so keys typed faster than frames reach the text field one or
// more frames after they arrived), and lines of the longest message, received or sent,
// are drawn whole.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "client/core/base/utf8.hpp"
#include "client/core/chat/chat.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/native/chat/chat_lines.hpp"
#include "client/native/chat/chat_window.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/bidi.hpp"
#include "client/native/ui/theme.hpp"
#include "client/native/ui/widgets.hpp"
#include "input_bridge/imgui_feed.hpp"

namespace qm::native {
namespace {

using input::InputEvent;
using input::Key;
using input::Modifiers;
namespace ev = input::ev;

struct ChatWindowRun {
  test::HeadlessImGui gui;
  input::ImGuiFeeder feeder{ImGui::GetCurrentContext()};
  std::shared_ptr<SharedChatState> chat = std::make_shared<SharedChatState>();
  std::pair<rt::Sender<MuxPayload>, rt::Receiver<MuxPayload>> queue = rt::make_channel<MuxPayload>(4);
  std::optional<ChatLink> link;
  double time = 0.0;
  bool open = true;

  ChatWindowRun() {
    chat->state = new_session_chat_state();
    link = ChatLink{PayloadSender(queue.first), chat};
  }

  // One frame with `events`, the window's modifiers at its end being `held`.
  void frame(std::vector<InputEvent> events = {}, Modifiers held = {}) {
    input::RawInput in;
    in.time = time += 1.0 / 60.0;
    in.screen_rect = input::Rect{{0, 0}, {1280, 800}};
    in.focused = true;
    in.modifiers = held;
    in.events = std::move(events);
    feeder.feed(in, 1.0f);
    ImGui::NewFrame();
    show_chat_window(open, true, link);
    ImGui::Render();
  }
  // Frames without input until the feeder has handed ImGui everything.
  void drain() {
    for (int i = 0; i < 200 && feeder.has_deferred(); ++i) frame();
    frame();
  }

  // The centre of the message field (the multiline field's own child window).
  input::Vec2 field_centre() const {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::string(w->Name).find("##chat-typed") != std::string::npos) {
        return {w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2};
      }
    }
    ADD_FAILURE() << "no message field";
    return {};
  }
};

std::vector<InputEvent> click_at(input::Vec2 at) {
  return {ev::PointerMoved{at}, ev::PointerButtonEv{at, input::PointerButton::Primary, true, {}},
          ev::PointerButtonEv{at, input::PointerButton::Primary, false, {}}};
}

// Each character as its key press, text and release, the way a fast typist's keys arrive.
void add_typing(std::vector<InputEvent>& events, const std::string& text) {
  for (char c : text) {
    const Key k = c == ' ' ? Key::Space : input::letter_key(static_cast<char>(c & ~0x20));
    events.push_back(ev::KeyEv{k, k, true, false, {}});
    events.push_back(ev::Text{std::string(1, c)});
    events.push_back(ev::KeyEv{k, k, false, false, {}});
  }
}

void add_ctrl_enter(std::vector<InputEvent>& events) {
  const Modifiers ctrl{.ctrl = true, .command = true};
  events.push_back(ev::KeyEv{Key::Enter, Key::Enter, true, false, ctrl});
  events.push_back(ev::KeyEv{Key::Enter, Key::Enter, false, false, ctrl});
}

std::string sent_text(const rt::Receiver<MuxPayload>& rx) {
  auto got = rx.try_recv();
  if (!got.ok()) return "";
  return {got->begin(), got->end()};
}

TEST(ChatWindow, CtrlEnterSendsHoweverTheKeysFallIntoFrames) {
  enum class Arrival { FramePerKey, OneBurst };
  for (Arrival arrival : {Arrival::FramePerKey, Arrival::OneBurst}) {
    SCOPED_TRACE(arrival == Arrival::OneBurst ? "every key in one frame" : "a frame for each key");
    ChatWindowRun run;
    run.frame();
    run.frame();
    run.frame(click_at(run.field_centre()));
    run.drain();

    std::vector<InputEvent> keys;
    add_typing(keys, "hi  there");
    add_ctrl_enter(keys);
    if (arrival == Arrival::OneBurst) {
      run.frame(keys);
    } else {
      // Ctrl is held in the frames of the Enter press and release.
      for (const InputEvent& e : keys) {
        const auto* k = std::get_if<ev::KeyEv>(&e);
        run.frame({e}, k ? k->modifiers : Modifiers{});
      }
    }
    run.drain();

    EXPECT_NE(sent_text(run.queue.second).find(R"("text":"hi  there")"), std::string::npos);
    std::lock_guard<std::mutex> lock(run.chat->mutex);
    EXPECT_TRUE(run.chat->state.typed_text.empty()) << run.chat->state.typed_text;
  }
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Scrolls the conversation to `y` (0 is its top).
void scroll_conversation(float y) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (std::string(w->Name).find("##chat-lines") != std::string::npos) {
      ImGui::SetScrollY(w, y);
      return;
    }
  }
  ADD_FAILURE() << "no conversation";
}

// 4,000 characters of two bytes each are 8,000 bytes, more than any format buffer of the
// toolkit: the line's tail ends up in view at the bottom of the conversation, its head
// at the top, and no character is cut in half. (That the lines between hold every
// character is ChatLines' own test.)
TEST(ChatWindow, LongestLinesAreDrawnWhole) {
  const std::string accents = repeated("\u00e9", 3990);
  ChatWindowRun run;
  {
    std::lock_guard<std::mutex> lock(run.chat->mutex);
    append_chat_entry(run.chat->state, ChatEntry{"Ann", "me", accents + "TAILRECV55", true});
  }
  for (int i = 0; i < 3; ++i) run.frame();
  EXPECT_NE(test::drawn_text().find("TAILRECV55"), std::string::npos) << "the tail is not in view";
  scroll_conversation(0.0f);
  for (int i = 0; i < 2; ++i) run.frame();
  EXPECT_NE(test::drawn_text().find("Ann:" + repeated("\u00e9", 20)), std::string::npos) << "the head is not in view";
  EXPECT_EQ(test::drawn_text().find("TAILRECV55"), std::string::npos) << "the conversation did not scroll";
  scroll_conversation(1e9f);  // back to the bottom, which it follows from then on
  for (int i = 0; i < 2; ++i) run.frame();

  // The same length in the field, sent with Ctrl+Enter.
  {
    std::lock_guard<std::mutex> lock(run.chat->mutex);
    run.chat->state.typed_text = accents + "TAILSENT55";
  }
  run.frame(click_at(run.field_centre()));
  run.drain();
  std::vector<InputEvent> keys;
  add_ctrl_enter(keys);
  run.frame(keys, Modifiers{.ctrl = true, .command = true});
  run.drain();
  EXPECT_NE(sent_text(run.queue.second).find("\"text\":\"" + accents + "TAILSENT55\""), std::string::npos);
  for (int i = 0; i < 3; ++i) run.frame();
  EXPECT_EQ(test::drawn_text(false).find("\ufffd"), std::string::npos) << "a character was cut";
  EXPECT_NE(test::drawn_text().find("TAILSENT55"), std::string::npos) << "the tail is not in view";
}

// A full history of the longest messages, one of them from a sender whose name alone is
// 100,000 characters: only the lines in view are drawn, no draw command passes what a
// renderer can address, and the newest line shows.
TEST(ChatWindow, AFullHistoryOfLongMessagesDrawsOnlyTheLinesInView) {
  ChatWindowRun run;
  const std::string text = repeated("word ", 799) + "last";  // 3,999 characters
  {
    std::lock_guard<std::mutex> lock(run.chat->mutex);
    for (std::size_t i = 0; i < kChatHistoryMax; ++i) {
      append_chat_entry(run.chat->state, ChatEntry{"Ann", "me", text + std::to_string(i % 10), true});
    }
  }
  const std::string payload = R"({"from":")" + std::string(100000, 'N') + R"(","text":"the newest TAIL77"})";
  {
    std::lock_guard<std::mutex> lock(run.chat->mutex);
    append_chat_entry(run.chat->state, chat_entry_from_payload(std::span(
                                           reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
  }
  for (int i = 0; i < 3; ++i) run.frame();
  EXPECT_NE(test::drawn_text().find("thenewestTAIL77"), std::string::npos);
  EXPECT_LE(test::largest_command_vertices(), 65536u);
  // A few hundred lines' worth at most, where drawing the history would take millions.
  EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 60000);
}

// Messages made of line breaks, a full history of them (millions of lines), arriving while
// the window is open: after every few the newest line is drawn, and the layout keeps the
// newest entries whole within its bound of lines. With the client's own spacing (a line
// is 15 points) the toolkit's positions step by 4 points past 2.2 million lines, and the
// window used to stop following there.
TEST(ChatWindow, AHistoryOfLineBreaksFollowsToItsNewestLine) {
  ChatWindowRun run;
  ui::apply_theme();
  const std::string breaks(3990, '\n');
  run.frame();
  // A few at a time, as a flood falls.
  constexpr std::size_t kPerFrame = 5;
  for (std::size_t n = 0; n < kChatHistoryMax; n += kPerFrame) {
    {
      std::lock_guard<std::mutex> lock(run.chat->mutex);
      for (std::size_t i = n; i < n + kPerFrame; ++i) {
        append_chat_entry(run.chat->state, ChatEntry{"Ann", "me", breaks + "NEWEST" + std::to_string(i), true});
      }
    }
    // The window scrolls to them on the frame after the one that laid them out.
    run.frame();
    run.frame();
    const std::string newest = "NEWEST" + std::to_string(n + kPerFrame - 1);
    if (test::drawn_text().find(newest) == std::string::npos) {
      ADD_FAILURE() << "the window stopped following at " << newest;
      break;
    }
  }

  ChatLines lines;
  std::lock_guard<std::mutex> lock(run.chat->mutex);
  const ChatState& state = run.chat->state;
  lines.update(state, ui::font(12.0f), 300.0f);
  EXPECT_LE(lines.size(), kChatShownLinesMax);
  EXPECT_GT(lines.size(), kChatShownLinesMax - 4000);
  EXPECT_EQ(lines[0].begin, 0u) << "the oldest entry shown starts with its sender";
  EXPECT_EQ(lines[lines.size() - 1].entry, state.dropped + state.entries.size() - 1);
}

// The lines of an entry hold every character of it once, in order, never half of one;
// only the blanks a wrap lands on are left out. A new entry adds its lines, entries that
// leave the history take theirs, and another width lays everything out again.
TEST(ChatLines, EveryCharacterIsInALineOnceAndTheLayoutFollowsTheHistory) {
  test::HeadlessImGui gui;
  ImFont* f = ui::font(12.0f);
  ChatState state;
  const std::vector<std::string> texts = {
      repeated("\u00e9", 3000),                       // one long word
      "short",                                        // one line
      "two\n\nparagraphs and   blanks " + repeated("ab ", 300),
      repeated("\U0001F600x", 700),                   // four-byte characters
  };
  for (const std::string& t : texts) append_chat_entry(state, ChatEntry{"Ann", "me", t, true});
  ChatLines lines;
  lines.update(state, f, 300.0f);
  auto without_blanks = [](std::string t) {
    std::erase(t, ' ');
    std::erase(t, '\n');
    return t;
  };
  auto check = [&](const ChatState& st, float width) {
    std::size_t at = 0;
    for (std::size_t e = 0; e < st.entries.size(); ++e) {
      SCOPED_TRACE("entry " + std::to_string(e));
      std::string whole;
      chat_entry_line(st.entries[e], whole);
      std::string rebuilt;
      std::uint32_t last_end = 0;
      for (; at < lines.size() && lines[at].entry == st.dropped + e; ++at) {
        const ChatLine& l = lines[at];
        EXPECT_GE(l.begin, last_end);
        const std::string_view piece = std::string_view(whole).substr(l.begin, l.end - l.begin);
        EXPECT_TRUE(is_valid_utf8(piece));
        EXPECT_EQ(piece.find('\n'), std::string_view::npos);
        EXPECT_LE(ui::text_size(piece, ui::plain(12.0f)).x, width + 0.5f);
        rebuilt += piece;
        last_end = l.end;
      }
      EXPECT_EQ(without_blanks(rebuilt), without_blanks(whole));
    }
    EXPECT_EQ(at, lines.size());
  };
  check(state, 300.0f);
  const std::size_t four = lines.size();
  EXPECT_GT(four, 50u);

  append_chat_entry(state, ChatEntry{"me", "Bob", "hello", false});
  lines.update(state, f, 300.0f);
  EXPECT_EQ(lines.size(), four + 1);
  EXPECT_EQ(lines[four].entry, 4u);

  state.entries.erase(state.entries.begin(), state.entries.begin() + 2);
  state.dropped += 2;
  lines.update(state, f, 300.0f);
  EXPECT_EQ(lines[0].entry, 2u);
  check(state, 300.0f);

  lines.update(state, f, 600.0f);
  check(state, 600.0f);
}

// A line reads left to right, its sender's name and message each in its own direction;
// a message's control characters are marks, not line breaks.
TEST(ChatLines, NamesAndMessagesReadInTheirOwnDirection) {
  const std::string dana = "\u05d3\u05e0\u05d4", dana_drawn = "\u05d4\u05e0\u05d3";
  const struct {
    ChatEntry entry;
    std::string drawn;
  } cases[] = {
      {{"Ar", "me", "\u0645\u0631\u062d\u0628\u0627 123 world", true}, "Ar: world 123 \ufe8e\ufe92\ufea3\ufeae\ufee3"},
      {{dana, "me", "hello 12", true}, dana_drawn + ": hello 12"},
      {{"me", dana, "hi", false}, "to " + dana_drawn + ": hi"},
      {{"Ann", "me", std::string("a\0b\vc", 5), true}, "Ann: a\ufffdb\ufffdc"},
  };
  for (const auto& c : cases) {
    std::string line;
    chat_entry_line(c.entry, line);
    EXPECT_EQ(ui::visual_order(line), c.drawn) << testing::PrintToString(c.entry.text);
  }
}

// Characters whose glyphs come between frames are measured as U+FFFD until they come:
// the conversation laid out before is laid out again once they are in, as if it were laid
// out only now.
TEST(ChatLines, LinesLaidOutBeforeTheirGlyphsCameAreLaidOutAgain) {
  test::HeadlessImGui gui;
  test::FontTexels texels(*ImGui::GetIO().Fonts);
  ImFont* f = ui::font(12.0f);
  ChatState state;
  std::string ideographs;
  for (char32_t c = 0x4E00; c < 0x4E00 + 120; ++c) append_utf8(ideographs, c);
  append_chat_entry(state, ChatEntry{"Ann", "me", ideographs, true});
  ChatLines lines;
  lines.update(state, f, 300.0f);
  auto ranges = [](const ChatLines& l) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::size_t i = 0; i < l.size(); ++i) out.emplace_back(l[i].begin, l[i].end);
    return out;
  };
  const auto measured_as_replacements = ranges(lines);
  ASSERT_TRUE(test::add_wanted_glyphs(texels));
  lines.update(state, f, 300.0f);
  ChatLines fresh;
  fresh.update(state, f, 300.0f);
  EXPECT_NE(ranges(fresh), measured_as_replacements);  // the glyphs are not as wide as U+FFFD
  EXPECT_EQ(ranges(lines), ranges(fresh));
}

}  // namespace
}  // namespace qm::native
